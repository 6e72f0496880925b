#include "SignalPipe.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>

namespace gw {
namespace {

// Each signal's write end; -1 until its pipe is set up. Written before its handler is installed.
std::array<int, NSIG> g_writeEnd = [] {
    std::array<int, NSIG> ends{};
    ends.fill(-1);
    return ends;
}();

std::mutex g_mutex;
std::map<int, int> g_readEnd;  // by a set's first signal

void onSignal(int signal) {
    int saved = errno;
    char byte = static_cast<char>(signal);
    // A full pipe already holds a request: dropping this one loses nothing.
    ssize_t ignored = ::write(g_writeEnd[static_cast<size_t>(signal)], &byte, 1);
    (void)ignored;
    errno = saved;
}

}  // namespace

int signalPipe(std::initializer_list<int> signals) {
    if (signals.size() == 0) return -1;
    std::lock_guard<std::mutex> lock(g_mutex);
    const int first = *signals.begin();
    auto known = g_readEnd.find(first);
    if (known != g_readEnd.end()) return known->second;
    int readEnd = -1;
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        bool installed = true;
        for (int s : signals) {
            g_writeEnd[static_cast<size_t>(s)] = fds[1];
            installed = installed && ::sigaction(s, &action, nullptr) == 0;
        }
        if (installed) readEnd = fds[0];
    }
    g_readEnd[first] = readEnd;
    return readEnd;
}

void pokeSignalPipe(int signal) {
    if (signal > 0 && signal < NSIG && g_writeEnd[static_cast<size_t>(signal)] >= 0) onSignal(signal);
}

}  // namespace gw
