#include "HangupSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace gw {
namespace {

int g_pipe[2] = {-1, -1};

void onHangup(int) {
    int saved = errno;
    char byte = 'H';
    // A full pipe already holds a request: dropping this one loses nothing.
    ssize_t ignored = ::write(g_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

int hangupPipe() {
    static std::once_flag once;
    static int readEnd = -1;
    std::call_once(once, [] {
        if (::pipe2(g_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return;
        struct sigaction action {};
        action.sa_handler = onHangup;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        if (::sigaction(SIGHUP, &action, nullptr) != 0) return;
        readEnd = g_pipe[0];
    });
    return readEnd;
}

}  // namespace gw
