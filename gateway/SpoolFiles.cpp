// Spool file operations. A file is never visible half written: content goes to a temporary
// name, is synced, then renamed, and the directory is synced after the rename. What a crash
// leaves on disk is at most a temporary file, which the next start sweeps (SpoolRecovery).
#include "SpoolFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace gw {
namespace {

struct Fault {
    int error = 0;
    unsigned skip = 0;
};
thread_local Fault t_faults[static_cast<int>(FileStep::Count)];
thread_local FileStep t_lastFailed = FileStep::Count;

// 0 to go on, or the injected error for this step.
int injected(FileStep step) {
    Fault& f = t_faults[static_cast<int>(step)];
    if (f.error == 0) return 0;
    if (f.skip > 0) {
        --f.skip;
        return 0;
    }
    int e = f.error;
    f.error = 0;
    return e;
}

int failed(FileStep step, int error) {
    t_lastFailed = step;
    return error;
}

int writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(FileStep::Write, errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

int syncFd(int fd) {
    if (int e = injected(FileStep::Sync)) return failed(FileStep::Sync, e);
    return ::fsync(fd) == 0 ? 0 : failed(FileStep::Sync, errno);
}

int openFile(const std::string& path, int flags) {
    if (int e = injected(FileStep::Open)) {
        errno = failed(FileStep::Open, e);
        return -1;
    }
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0640);
    if (fd < 0) failed(FileStep::Open, errno);
    return fd;
}

}  // namespace

const char* fileStepName(FileStep step) {
    switch (step) {
        case FileStep::Mkdir: return "mkdir";
        case FileStep::Open: return "open";
        case FileStep::Write: return "write";
        case FileStep::Sync: return "fsync";
        case FileStep::Rename: return "rename";
        case FileStep::DirSync: return "directory fsync";
        case FileStep::Count: break;
    }
    return "none";
}

void injectFileFault(FileStep step, int error, unsigned skip) {
    if (step == FileStep::Count) return;
    t_faults[static_cast<int>(step)] = Fault{error, skip};
}

FileStep lastFailedStep() { return t_lastFailed; }

std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

int syncDirectory(const std::string& path) {
    if (int e = injected(FileStep::DirSync)) return failed(FileStep::DirSync, e);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failed(FileStep::DirSync, errno);
    int rc = ::fsync(fd) == 0 ? 0 : failed(FileStep::DirSync, errno);
    ::close(fd);
    return rc;
}

int makeDirectories(const std::string& path) {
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
        if (::mkdir(partial.c_str(), 0750) == 0) {
            // A new directory is only durable once its parent is synced.
            if (int rc = syncDirectory(parentOf(partial))) return rc;
        } else if (errno != EEXIST) {
            return failed(FileStep::Mkdir, errno);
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
    explicit FileSink(int fd) : _fd(fd) {}

    int put(const char* data, size_t size) override {
        if (size >= kDirect) {
            if (int rc = flush()) return rc;
            return writeAll(_fd, data, size);
        }
        if (_buffer.size() + size > kBuffer) {
            if (int rc = flush()) return rc;
        }
        _buffer.append(data, size);
        return 0;
    }
    int flush() {
        int rc = writeAll(_fd, _buffer.data(), _buffer.size());
        _buffer.clear();
        return rc;
    }

private:
    static constexpr size_t kDirect = 4 * 1024;
    static constexpr size_t kBuffer = 64 * 1024;
    int _fd;
    std::string _buffer;
};

int writeFile(const std::string& path, const Produce& content, bool sync) {
    t_lastFailed = FileStep::Count;
    if (int rc = makeDirectories(parentOf(path))) return rc;
    int fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return errno;
    int rc = injected(FileStep::Write);
    if (rc == 0) {
        FileSink sink(fd);
        rc = content(sink);
        if (rc == 0) rc = sink.flush();
    }
    // Content that could not be produced is a failed write of this file too.
    if (rc != 0) failed(FileStep::Write, rc);
    if (rc == 0) {
        if (sync) {
            rc = syncFd(fd);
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

int writeFileSynced(const std::string& path, const std::string& content) {
    return writeFile(path, bytesOf(content), true);
}

int writeFileSynced(const std::string& path, const Produce& content) { return writeFile(path, content, true); }

int writeFileUnsynced(const std::string& path, const std::string& content) {
    return writeFile(path, bytesOf(content), false);
}

int writeFileUnsynced(const std::string& path, const Produce& content) { return writeFile(path, content, false); }

int syncPath(const std::string& path) {
    t_lastFailed = FileStep::Count;
    int fd = openFile(path, O_RDONLY);
    if (fd < 0) return errno;
    int rc = syncFd(fd);
    ::close(fd);
    return rc;
}

int renameFile(const std::string& from, const std::string& to) {
    if (int e = injected(FileStep::Rename)) return failed(FileStep::Rename, e);
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : failed(FileStep::Rename, errno);
}

int syncFilesystem(const std::string& path) {
    t_lastFailed = FileStep::Count;
    int fd = openFile(path, O_RDONLY);
    if (fd < 0) return errno;
    int rc = 0;
    if (int e = injected(FileStep::Sync)) {
        rc = failed(FileStep::Sync, e);
    } else if (::syncfs(fd) != 0) {
        rc = failed(FileStep::Sync, errno);
    }
    ::close(fd);
    return rc;
}

std::string atomicTemporaryName(const std::string& path) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return path + ".tmp" + std::to_string(random());
}

int writeFileAtomically(const std::string& path, const std::string& content) {
    return writeFileAtomically(path, bytesOf(content));
}

int writeFileAtomically(const std::string& path, const Produce& content) {
    std::string temp = atomicTemporaryName(path);
    int rc = writeFileSynced(temp, content);
    if (rc != 0) return rc;
    rc = renameFile(temp, path);
    if (rc != 0) {
        ::unlink(temp.c_str());
        return rc;
    }
    return syncDirectory(parentOf(path));
}

int appendLine(const std::string& path, const std::string& line) { return appendLines(path, {line}); }

int appendLines(const std::string& path, const std::vector<std::string>& lines) {
    t_lastFailed = FileStep::Count;
    if (int rc = makeDirectories(parentOf(path))) return rc;
    int fd = openFile(path, O_WRONLY | O_CREAT | O_APPEND);
    if (fd < 0) return errno;
    // One write call: an O_APPEND line is never interleaved with another process's line.
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    int rc = injected(FileStep::Write);
    rc = rc != 0 ? failed(FileStep::Write, rc) : writeAll(fd, text.data(), text.size());
    if (rc == 0) rc = syncFd(fd);
    if (::close(fd) != 0 && rc == 0) rc = failed(FileStep::Write, errno);
    return rc;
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
