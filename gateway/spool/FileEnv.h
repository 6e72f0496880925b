#pragma once
#include <cstddef>
#include <string>

namespace gw {

// The file system as the spool sees it: the few system calls whose failure decides a message's
// fate, behind one object that the spool's code is handed rather than one it reaches for. The
// system's own is the default; a test hands in one that fails a chosen step, and because the
// object travels with the code that uses it, the failure reaches whichever thread takes the step
// (a commit group's flushing thread included) without any per-thread state.
//
// Each call returns 0 or an errno value and leaves errno alone for the caller to ignore.

enum class FileStep { Mkdir, Open, Write, Sync, Rename, DirSync, Count };
const char* fileStepName(FileStep step);

class FileEnv {
public:
    virtual ~FileEnv() = default;

    // mkdir(2) with the spool's mode (0750).
    virtual int makeDirectory(const std::string& path) = 0;
    // open(2) with O_CLOEXEC and mode 0640; `fd` receives the descriptor on success.
    virtual int open(const std::string& path, int flags, int& fd) = 0;
    // Writes up to `size` bytes, retrying short writes and EINTR; `done` receives how many
    // reached the file, failure or not.
    virtual int write(int fd, const char* data, size_t size, size_t& done) = 0;
    // fsync(2) of an open file.
    virtual int sync(int fd) = 0;
    // syncfs(2) of the filesystem that holds an open file.
    virtual int syncFilesystem(int fd) = 0;
    virtual int rename(const std::string& from, const std::string& to) = 0;
    // Opens a directory, fsyncs it and closes it: renames and creations in it survive a crash.
    virtual int syncDirectory(const std::string& path) = 0;

    // The one that calls the system; lives as long as the process.
    static FileEnv& system();
};

// The system's file calls, for a test double to derive from and fail only the steps it chooses.
class SystemFileEnv : public FileEnv {
public:
    int makeDirectory(const std::string& path) override;
    int open(const std::string& path, int flags, int& fd) override;
    int write(int fd, const char* data, size_t size, size_t& done) override;
    int sync(int fd) override;
    int syncFilesystem(int fd) override;
    int rename(const std::string& from, const std::string& to) override;
    int syncDirectory(const std::string& path) override;
};

}  // namespace gw
