// Spool file operations. A file is never visible half written: content goes to a temporary
// name, is synced, then renamed, and the directory is synced after the rename. What a crash
// leaves on disk is at most a temporary file, which the next start sweeps (SpoolRecovery).
// Logs (the done log, the deletion log) are appended to, never rewritten: a crash or a full disk
// leaves at most one torn last line, which the next append ends before it writes its own.
#include "SpoolFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>

namespace gw {
namespace {

Status failed(FileStep step, const std::string& path, int error) {
    return Status::fromErrno(fileStepName(step), path, error);
}

Status writeAll(FileEnv& env, int fd, const std::string& path, const char* data, size_t size) {
    if (size == 0) return Status();
    size_t done = 0;
    int rc = env.write(fd, data, size, done);
    return rc == 0 ? Status() : failed(FileStep::Write, path, rc);
}

Status syncFd(FileEnv& env, int fd, const std::string& path) {
    int rc = env.sync(fd);
    return rc == 0 ? Status() : failed(FileStep::Sync, path, rc);
}

// The descriptor in `fd` on success.
Status openFile(FileEnv& env, const std::string& path, int flags, int& fd) {
    fd = -1;
    int rc = env.open(path, flags, fd);
    return rc == 0 ? Status() : failed(FileStep::Open, path, rc);
}

}  // namespace

std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Status syncDirectory(const std::string& path, FileEnv& env) {
    int rc = env.syncDirectory(path);
    return rc == 0 ? Status() : failed(FileStep::DirSync, path, rc);
}

Status makeDirectories(const std::string& path, FileEnv& env) {
    if (path.empty()) return failed(FileStep::Mkdir, path, EINVAL);
    struct stat st;
    // The common case, a directory that is already there, costs one stat.
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Status() : failed(FileStep::Mkdir, path, ENOTDIR);
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        int made = env.makeDirectory(partial);
        if (made == 0) {
            // A new directory is only durable once its parent is synced.
            if (Status s = syncDirectory(parentOf(partial), env); !s.ok()) return s;
        } else if (made != EEXIST) {
            return failed(FileStep::Mkdir, partial, made);
        }
    }
    if (::stat(path.c_str(), &st) != 0) return failed(FileStep::Mkdir, path, errno);
    return S_ISDIR(st.st_mode) ? Status() : failed(FileStep::Mkdir, path, ENOTDIR);
}

namespace {

// Collects small pieces (header lines, boundaries) into writes of a useful size; a piece of some
// size (a body, a whole file's content) goes straight to the file without being copied. The
// library's sink speaks errno values; the first failed write is kept whole in `status()`.
class FileSink : public OvMsgByteSink {
public:
    FileSink(FileEnv& env, int fd, const std::string& path) : _env(env), _fd(fd), _path(path) {}

    int put(const char* data, size_t size) override {
        if (size >= kDirect) {
            if (int rc = flush()) return rc;
            return keep(writeAll(_env, _fd, _path, data, size));
        }
        if (_buffer.size() + size > kBuffer) {
            if (int rc = flush()) return rc;
        }
        _buffer.append(data, size);
        return 0;
    }
    int flush() {
        int rc = keep(writeAll(_env, _fd, _path, _buffer.data(), _buffer.size()));
        _buffer.clear();
        return rc;
    }
    const Status& status() const { return _status; }

private:
    int keep(Status s) {
        if (s.ok()) return 0;
        if (_status.ok()) _status = s;
        return s.error();
    }

    static constexpr size_t kDirect = 4 * 1024;
    static constexpr size_t kBuffer = 64 * 1024;
    FileEnv& _env;
    int _fd;
    const std::string& _path;
    std::string _buffer;
    Status _status;
};

Status writeFile(FileEnv& env, const std::string& path, const Produce& content, bool sync) {
    if (Status s = makeDirectories(parentOf(path), env); !s.ok()) return s;
    int fd = -1;
    if (Status s = openFile(env, path, O_WRONLY | O_CREAT | O_TRUNC, fd); !s.ok()) return s;
    FileSink sink(env, fd, path);
    int rc = content(sink);
    if (rc == 0) rc = sink.flush();
    Status status;
    // Content that could not be produced is a failed write of this file too.
    if (rc != 0) status = sink.status().ok() ? failed(FileStep::Write, path, rc) : sink.status();
    if (status.ok()) {
        if (sync) {
            status = syncFd(env, fd, path);
        } else {
            // Only a hint: the pages go out while the next message is handled, so the group's
            // syncs find little left to write. Durability still comes from the fsync.
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    }
    if (::close(fd) != 0 && status.ok()) status = failed(FileStep::Write, path, errno);
    if (!status.ok()) ::unlink(path.c_str());
    return status;
}

}  // namespace

Produce bytesOf(const std::string& content) {
    return [&content](OvMsgByteSink& sink) { return sink.put(content.data(), content.size()); };
}

Status writeFileSynced(const std::string& path, const std::string& content, FileEnv& env) {
    return writeFile(env, path, bytesOf(content), true);
}

Status writeFileSynced(const std::string& path, const Produce& content, FileEnv& env) {
    return writeFile(env, path, content, true);
}

Status writeFileUnsynced(const std::string& path, const std::string& content, FileEnv& env) {
    return writeFile(env, path, bytesOf(content), false);
}

Status writeFileUnsynced(const std::string& path, const Produce& content, FileEnv& env) {
    return writeFile(env, path, content, false);
}

Status syncPath(const std::string& path, FileEnv& env) {
    int fd = -1;
    if (Status s = openFile(env, path, O_RDONLY, fd); !s.ok()) return s;
    Status status = syncFd(env, fd, path);
    ::close(fd);
    return status;
}

Status renameFile(const std::string& from, const std::string& to, FileEnv& env) {
    int rc = env.rename(from, to);
    return rc == 0 ? Status() : failed(FileStep::Rename, from, rc);
}

Status syncFilesystem(const std::string& path, FileEnv& env) {
    int fd = -1;
    if (Status s = openFile(env, path, O_RDONLY, fd); !s.ok()) return s;
    int rc = env.syncFilesystem(fd);
    ::close(fd);
    return rc == 0 ? Status() : failed(FileStep::Sync, path, rc);
}

std::string atomicTemporaryName(const std::string& path) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return path + ".tmp" + std::to_string(random());
}

Status writeFileAtomically(const std::string& path, const std::string& content, FileEnv& env) {
    return writeFileAtomically(path, bytesOf(content), env);
}

Status writeFileAtomically(const std::string& path, const Produce& content, FileEnv& env) {
    std::string temp = atomicTemporaryName(path);
    if (Status s = writeFileSynced(temp, content, env); !s.ok()) return s;
    if (Status s = renameFile(temp, path, env); !s.ok()) {
        ::unlink(temp.c_str());
        return s;
    }
    return syncDirectory(parentOf(path), env);
}

Status appendLine(const std::string& path, const std::string& line, FileEnv& env) {
    return appendLines(path, {line}, env);
}

Status appendLines(const std::string& path, const std::vector<std::string>& lines, FileEnv& env) {
    return appendRecords(path, lines, true, env).status;
}

namespace {

// True when the file is not empty and its last byte is no line end: an earlier append was torn.
bool endsInTornLine(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
    char last = '\n';
    return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace

AppendResult appendRecords(const std::string& path, const std::vector<std::string>& lines, bool sync,
                           FileEnv& env) {
    AppendResult r;
    auto fail = [&](Status s) {
        r.status = std::move(s);
        return r;
    };
    if (Status s = makeDirectories(parentOf(path), env); !s.ok()) return fail(s);
    // Read access as well: the last byte tells whether an earlier append was torn.
    int fd = -1;
    if (Status s = openFile(env, path, O_RDWR | O_CREAT | O_APPEND, fd); !s.ok()) return fail(s);
    // Every process that appends takes this lock for the check and the write, so nobody's line
    // lands between them; it goes with the descriptor at close.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            Status s = failed(FileStep::Open, path, errno);
            ::close(fd);
            return fail(s);
        }
    }
    std::string text = endsInTornLine(fd) ? "\n" : "";
    std::vector<size_t> ends;  // where each line's text ends in `text`
    for (const auto& line : lines) {
        text += line;
        ends.push_back(text.size());
        text.push_back('\n');
    }
    size_t written = 0;
    int rc = env.write(fd, text.data(), text.size(), written);
    r.whole = static_cast<size_t>(std::count_if(ends.begin(), ends.end(), [&](size_t e) { return e <= written; }));
    if (rc != 0) r.status = failed(FileStep::Write, path, rc);
    if (sync && r.whole > 0) {
        Status synced = syncFd(env, fd, path);
        r.synced = synced.ok();
        if (!synced.ok() && r.status.ok()) r.status = synced;
    }
    if (::close(fd) != 0 && r.status.ok()) {
        r.status = failed(FileStep::Write, path, errno);
        r.synced = false;
    }
    return r;
}

std::string safeFileName(const std::string& name) {
    std::string out;
    for (unsigned char c : name.substr(0, 200)) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
        out.push_back(keep ? static_cast<char>(c) : '_');
    }
    if (out.empty() || out == "." || out == "..") return "_";
    return out;
}

}  // namespace gw
