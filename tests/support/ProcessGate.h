#pragma once
// Lets forked processes start a step together instead of whenever the scheduler runs them: each
// child blocks reading a pipe whose write end, after the fork, only the parent holds; the parent
// closing it wakes every child at once. A race test then makes its race on every run.
#include <unistd.h>

#include <cerrno>

namespace proctest {

class Gate {
public:
    Gate() {
        if (::pipe(_fd) != 0) _fd[0] = _fd[1] = -1;
    }
    // Closing the write end here too releases the children of a test that stopped early.
    ~Gate() {
        closeEnd(_fd[0]);
        closeEnd(_fd[1]);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    bool ok() const { return _fd[0] >= 0; }

    // In a child, right after fork and before waiting at any gate: a child that kept a write end
    // would hold its own gate (and every later one) shut.
    void leaveToParent() { closeEnd(_fd[1]); }

    // In a child: returns once the parent has opened the gate.
    void wait() const {
        char c;
        while (::read(_fd[0], &c, 1) != 0 && errno == EINTR) {
        }
    }

    // In the parent, after every child is forked.
    void open() { closeEnd(_fd[1]); }

private:
    static void closeEnd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int _fd[2];
};

}  // namespace proctest
