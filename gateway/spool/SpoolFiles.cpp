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

// One step's armed fault: it lets `skip` runs pass, then fails once with `error`.
struct FileFault {
    int error = 0;
    unsigned skip = 0;
    // 0 to go on, or the error of this run (the fault is then spent).
    int take() {
        if (error == 0) return 0;
        if (skip > 0) {
            --skip;
            return 0;
        }
        int e = error;
        error = 0;
        return e;
    }
};

thread_local FileFault t_faults[static_cast<int>(FileStep::Count)];
thread_local FileStep t_lastFailed = FileStep::Count;

// 0 to go on, or the error injected on this thread for this step.
int injected(FileStep step) { return t_faults[static_cast<int>(step)].take(); }

int failed(FileStep step, int error) {
    t_lastFailed = step;
    return error;
}

int writeAll(FileEnv& env, int fd, const char* data, size_t size) {
    if (size == 0) return 0;
    size_t done = 0;
    int rc = env.write(fd, data, size, done);
    return rc == 0 ? 0 : failed(FileStep::Write, rc);
}

int syncFd(FileEnv& env, int fd) {
    if (int e = injected(FileStep::Sync)) return failed(FileStep::Sync, e);
    int rc = env.sync(fd);
    return rc == 0 ? 0 : failed(FileStep::Sync, rc);
}

// -1 with errno set on failure, as open(2).
int openFile(FileEnv& env, const std::string& path, int flags) {
    int rc = injected(FileStep::Open);
    int fd = -1;
    if (rc == 0) rc = env.open(path, flags, fd);
    if (rc != 0) {
        errno = failed(FileStep::Open, rc);
        return -1;
    }
    return fd;
}

}  // namespace

void injectFileFault(FileStep step, int error, unsigned skip) {
    if (step == FileStep::Count) return;
    t_faults[static_cast<int>(step)] = FileFault{error, skip};
}

FileStep lastFailedStep() { return t_lastFailed; }

std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int syncDirectory(const std::string& path, FileEnv& env) {
    int rc = injected(FileStep::DirSync);
    if (rc == 0) rc = env.syncDirectory(path);
    return rc == 0 ? 0 : failed(FileStep::DirSync, rc);
}

int makeDirectories(const std::string& path, FileEnv& env) {
    if (path.empty()) return EINVAL;
    struct stat st;
    // The common case, a directory that is already there, costs one stat.
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : failed(FileStep::Mkdir, ENOTDIR);
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (int e = injected(FileStep::Mkdir)) return failed(FileStep::Mkdir, e);
        int made = env.makeDirectory(partial);
        if (made == 0) {
            // A new directory is only durable once its parent is synced.
            if (int rc = syncDirectory(parentOf(partial), env)) return rc;
        } else if (made != EEXIST) {
            return failed(FileStep::Mkdir, made);
        }
    }
    if (::stat(path.c_str(), &st) != 0) return failed(FileStep::Mkdir, errno);
    return S_ISDIR(st.st_mode) ? 0 : failed(FileStep::Mkdir, ENOTDIR);
}

namespace {

// Collects small pieces (header lines, boundaries) into writes of a useful size; a piece of some
// size (a body, a whole file's content) goes straight to the file without being copied.
class FileSink : public OvMsgByteSink {
public:
    FileSink(FileEnv& env, int fd) : _env(env), _fd(fd) {}

    int put(const char* data, size_t size) override {
        if (size >= kDirect) {
            if (int rc = flush()) return rc;
            return writeAll(_env, _fd, data, size);
        }
        if (_buffer.size() + size > kBuffer) {
            if (int rc = flush()) return rc;
        }
        _buffer.append(data, size);
        return 0;
    }
    int flush() {
        int rc = writeAll(_env, _fd, _buffer.data(), _buffer.size());
        _buffer.clear();
        return rc;
    }

private:
    static constexpr size_t kDirect = 4 * 1024;
    static constexpr size_t kBuffer = 64 * 1024;
    FileEnv& _env;
    int _fd;
    std::string _buffer;
};

int writeFile(FileEnv& env, const std::string& path, const Produce& content, bool sync) {
    t_lastFailed = FileStep::Count;
    if (int rc = makeDirectories(parentOf(path), env)) return rc;
    int fd = openFile(env, path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return errno;
    int rc = injected(FileStep::Write);
    if (rc == 0) {
        FileSink sink(env, fd);
        rc = content(sink);
        if (rc == 0) rc = sink.flush();
    }
    // Content that could not be produced is a failed write of this file too.
    if (rc != 0) failed(FileStep::Write, rc);
    if (rc == 0) {
        if (sync) {
            rc = syncFd(env, fd);
        } else {
            // Only a hint: the pages go out while the next message is handled, so the group's
            // syncs find little left to write. Durability still comes from the fsync.
            ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    }
    if (::close(fd) != 0 && rc == 0) rc = failed(FileStep::Write, errno);
    if (rc != 0) ::unlink(path.c_str());
    return rc;
}

}  // namespace

Produce bytesOf(const std::string& content) {
    return [&content](OvMsgByteSink& sink) { return sink.put(content.data(), content.size()); };
}

int writeFileSynced(const std::string& path, const std::string& content, FileEnv& env) {
    return writeFile(env, path, bytesOf(content), true);
}

int writeFileSynced(const std::string& path, const Produce& content, FileEnv& env) {
    return writeFile(env, path, content, true);
}

int writeFileUnsynced(const std::string& path, const std::string& content, FileEnv& env) {
    return writeFile(env, path, bytesOf(content), false);
}

int writeFileUnsynced(const std::string& path, const Produce& content, FileEnv& env) {
    return writeFile(env, path, content, false);
}

int syncPath(const std::string& path, FileEnv& env) {
    t_lastFailed = FileStep::Count;
    int fd = openFile(env, path, O_RDONLY);
    if (fd < 0) return errno;
    int rc = syncFd(env, fd);
    ::close(fd);
    return rc;
}

int renameFile(const std::string& from, const std::string& to, FileEnv& env) {
    int rc = injected(FileStep::Rename);
    if (rc == 0) rc = env.rename(from, to);
    return rc == 0 ? 0 : failed(FileStep::Rename, rc);
}

int syncFilesystem(const std::string& path, FileEnv& env) {
    t_lastFailed = FileStep::Count;
    int fd = openFile(env, path, O_RDONLY);
    if (fd < 0) return errno;
    int rc = injected(FileStep::Sync);
    if (rc == 0) rc = env.syncFilesystem(fd);
    if (rc != 0) failed(FileStep::Sync, rc);
    ::close(fd);
    return rc;
}

std::string atomicTemporaryName(const std::string& path) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return path + ".tmp" + std::to_string(random());
}

int writeFileAtomically(const std::string& path, const std::string& content, FileEnv& env) {
    return writeFileAtomically(path, bytesOf(content), env);
}

int writeFileAtomically(const std::string& path, const Produce& content, FileEnv& env) {
    std::string temp = atomicTemporaryName(path);
    int rc = writeFileSynced(temp, content, env);
    if (rc != 0) return rc;
    rc = renameFile(temp, path, env);
    if (rc != 0) {
        ::unlink(temp.c_str());
        return rc;
    }
    return syncDirectory(parentOf(path), env);
}

int appendLine(const std::string& path, const std::string& line, FileEnv& env) {
    return appendLines(path, {line}, env);
}

int appendLines(const std::string& path, const std::vector<std::string>& lines, FileEnv& env) {
    return appendRecords(path, lines, true, env).error;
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
    t_lastFailed = FileStep::Count;
    auto fail = [&](int error) {
        r.error = error;
        r.step = t_lastFailed;
        return r;
    };
    if (int rc = makeDirectories(parentOf(path), env)) return fail(rc);
    // Read access as well: the last byte tells whether an earlier append was torn.
    int fd = openFile(env, path, O_RDWR | O_CREAT | O_APPEND);
    if (fd < 0) return fail(errno);
    // Every process that appends takes this lock for the check and the write, so nobody's line
    // lands between them; it goes with the descriptor at close.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int e = failed(FileStep::Open, errno);
            ::close(fd);
            return fail(e);
        }
    }
    std::string text = endsInTornLine(fd) ? "\n" : "";
    std::vector<size_t> ends;  // where each line's text ends in `text`
    for (const auto& line : lines) {
        text += line;
        ends.push_back(text.size());
        text.push_back('\n');
    }
    int rc = injected(FileStep::Write);
    size_t written = 0;
    if (rc == 0) rc = env.write(fd, text.data(), text.size(), written);
    r.whole = static_cast<size_t>(std::count_if(ends.begin(), ends.end(), [&](size_t e) { return e <= written; }));
    if (rc != 0) {
        r.error = failed(FileStep::Write, rc);
        r.step = FileStep::Write;
    }
    if (sync && r.whole > 0) {
        int src = syncFd(env, fd);
        r.synced = src == 0;
        if (src != 0 && r.error == 0) {
            r.error = src;
            r.step = FileStep::Sync;
        }
    }
    if (::close(fd) != 0 && r.error == 0) {
        r.error = failed(FileStep::Write, errno);
        r.step = FileStep::Write;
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
