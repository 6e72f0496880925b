#pragma once
// A file system that fails the step a test chooses, on whatever thread takes it: the spool's
// code is handed this object instead of the system's, so a commit group's flushing thread meets
// the fault as surely as the test's own. Every other call goes to the system.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "FileEnv.h"

namespace spooltest {

class FaultyFileEnv : public gw::SystemFileEnv {
public:
    // The `skip`+1-th time `step` runs from now, it fails with `error` (once).
    void fail(gw::FileStep step, int error, unsigned skip = 0) {
        std::lock_guard<std::mutex> lock(_mutex);
        _faults[static_cast<int>(step)] = {error, skip};
    }
    // The next sync of directory `path` fails with `error` (once); other directories sync.
    void failDirectorySync(const std::string& path, int error) {
        std::lock_guard<std::mutex> lock(_mutex);
        _directories[path] = error;
    }
    // The next write puts only its first `bytes` bytes in the file, then fails with `error` (a
    // disk that fills up part-way through).
    void shortWrite(size_t bytes, int error) {
        std::lock_guard<std::mutex> lock(_mutex);
        _shortBytes = bytes;
        _shortError = error;
    }

    int makeDirectory(const std::string& path) override {
        if (int e = take(gw::FileStep::Mkdir)) return e;
        return SystemFileEnv::makeDirectory(path);
    }
    int open(const std::string& path, int flags, int& fd) override {
        if (int e = take(gw::FileStep::Open)) return e;
        return SystemFileEnv::open(path, flags, fd);
    }
    int write(int fd, const char* data, size_t size, size_t& done) override {
        done = 0;
        if (int e = take(gw::FileStep::Write)) return e;
        size_t limit = SIZE_MAX;
        int shortError = 0;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (_shortError != 0) {
                limit = _shortBytes;
                shortError = _shortError;
                _shortError = 0;
            }
        }
        if (limit >= size) return SystemFileEnv::write(fd, data, size, done);
        int rc = SystemFileEnv::write(fd, data, limit, done);
        return rc != 0 ? rc : shortError;
    }
    int sync(int fd) override {
        if (int e = take(gw::FileStep::Sync)) return e;
        return SystemFileEnv::sync(fd);
    }
    int syncFilesystem(int fd) override {
        if (int e = take(gw::FileStep::Sync)) return e;
        return SystemFileEnv::syncFilesystem(fd);
    }
    int rename(const std::string& from, const std::string& to) override {
        if (int e = take(gw::FileStep::Rename)) return e;
        return SystemFileEnv::rename(from, to);
    }
    int syncDirectory(const std::string& path) override {
        if (int e = take(gw::FileStep::DirSync)) return e;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            auto it = _directories.find(path);
            if (it != _directories.end()) {
                int e = it->second;
                _directories.erase(it);
                return e;
            }
        }
        return SystemFileEnv::syncDirectory(path);
    }

private:
    struct Fault {
        int error = 0;
        unsigned skip = 0;
    };
    int take(gw::FileStep step) {
        std::lock_guard<std::mutex> lock(_mutex);
        Fault& f = _faults[static_cast<int>(step)];
        if (f.error == 0) return 0;
        if (f.skip > 0) {
            --f.skip;
            return 0;
        }
        int e = f.error;
        f.error = 0;
        return e;
    }

    std::mutex _mutex;  // guards the fields below
    Fault _faults[static_cast<int>(gw::FileStep::Count)];
    std::map<std::string, int> _directories;
    size_t _shortBytes = 0;
    int _shortError = 0;
};

}  // namespace spooltest
