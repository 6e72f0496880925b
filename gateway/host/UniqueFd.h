#pragma once
#include <unistd.h>

namespace gw {

// Owns one file descriptor and closes it when it goes out of scope; -1 owns nothing. Not
// copyable: exactly one owner closes it. Used by one thread at a time, like the file it reads.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : _fd(fd) {}
    ~UniqueFd() {
        if (_fd >= 0) ::close(_fd);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

}  // namespace gw
