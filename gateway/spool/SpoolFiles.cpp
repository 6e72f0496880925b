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

thread_local FileFault t_faults[static_cast<int>(FileStep::Count)];
thread_local FileStep t_lastFailed = FileStep::Count;
thread_local FaultPlan* t_plan = nullptr;  // borrowed from the FaultScope that installed it

// 0 to go on, or the injected error for this step.
int injected(FileStep step) {
    FileFault& f = t_faults[static_cast<int>(step)];
    if (f.error == 0) return t_plan != nullptr ? t_plan->take(step) : 0;
    return f.take();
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
    t_faults[static_cast<int>(step)] = FileFault{error, skip};
}

FileStep lastFailedStep() { return t_lastFailed; }

void FaultPlan::fail(FileStep step, int error, unsigned skip) {
    if (step == FileStep::Count) return;
    std::lock_guard<std::mutex> lock(_mutex);
    _faults[static_cast<int>(step)] = FileFault{error, skip};
}

void FaultPlan::shortWrite(size_t bytes, int error) {
    std::lock_guard<std::mutex> lock(_mutex);
    _shortBytes = bytes;
    _shortError = error;
}

int FaultPlan::take(FileStep step) {
    if (step == FileStep::Count) return 0;
    std::lock_guard<std::mutex> lock(_mutex);
    return _faults[static_cast<int>(step)].take();
}

size_t FaultPlan::takeWriteLimit(int& error) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_shortError == 0) return SIZE_MAX;
    error = _shortError;
    _shortError = 0;
    return _shortBytes;
}

FaultScope::FaultScope(FaultPlan* plan) : _previous(t_plan) { t_plan = plan; }
FaultScope::~FaultScope() { t_plan = _previous; }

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
    return appendRecords(path, lines, true).error;
}

namespace {

// Writes up to `size` bytes; `done` receives how many reached the file, failure or not.
int writeCounted(int fd, const char* data, size_t size, size_t& done) {
    done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// True when the file is not empty and its last byte is no line end: an earlier append was torn.
bool endsInTornLine(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
    char last = '\n';
    return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace

AppendResult appendRecords(const std::string& path, const std::vector<std::string>& lines, bool sync) {
    AppendResult r;
    t_lastFailed = FileStep::Count;
    auto fail = [&](int error) {
        r.error = error;
        r.step = t_lastFailed;
        return r;
    };
    if (int rc = makeDirectories(parentOf(path))) return fail(rc);
    // Read access as well: the last byte tells whether an earlier append was torn.
    int fd = openFile(path, O_RDWR | O_CREAT | O_APPEND);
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
    size_t limit = rc != 0 ? 0 : SIZE_MAX;
    if (rc == 0 && t_plan != nullptr) limit = t_plan->takeWriteLimit(rc);
    size_t written = 0;
    int wrc = writeCounted(fd, text.data(), std::min(limit, text.size()), written);
    if (wrc != 0) rc = wrc;
    if (written == text.size()) rc = 0;  // a limit beyond the text did not cut it
    r.whole = static_cast<size_t>(std::count_if(ends.begin(), ends.end(), [&](size_t e) { return e <= written; }));
    if (rc != 0) {
        r.error = failed(FileStep::Write, rc);
        r.step = FileStep::Write;
    }
    if (sync && r.whole > 0) {
        int src = syncFd(fd);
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
