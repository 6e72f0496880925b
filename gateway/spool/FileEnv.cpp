// The system's side of the spool's file seam: plain system calls, errno turned into a return
// value at once so that nothing between the call and the caller can overwrite it.
#include "FileEnv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace gw {

// Names each step for failure texts; Count marks the number of steps, so it, like any value
// outside the enum, yields "none".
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

// A function-local static: built on the first call, with thread-safe initialisation, and kept
// until the process exits.
FileEnv& FileEnv::system() {
    static SystemFileEnv env;
    return env;
}

int SystemFileEnv::makeDirectory(const std::string& path) { return ::mkdir(path.c_str(), 0750) == 0 ? 0 : errno; }

int SystemFileEnv::open(const std::string& path, int flags, int& fd) {
    // O_CLOEXEC is added to whatever flags the caller passes; the 0640 mode matters only when
    // those flags create the file.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, 0640);
    return fd >= 0 ? 0 : errno;
}

int SystemFileEnv::write(int fd, const char* data, size_t size, size_t& done) {
    done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // A zero-byte write would otherwise loop forever, so it is reported as EIO.
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int SystemFileEnv::sync(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int SystemFileEnv::syncFilesystem(int fd) { return ::syncfs(fd) == 0 ? 0 : errno; }

int SystemFileEnv::rename(const std::string& from, const std::string& to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int SystemFileEnv::syncDirectory(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // The fsync's errno is taken before close, so close cannot overwrite it; close's own result is
    // ignored.
    int rc = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

}  // namespace gw
