// The periodic pass over gone writers' staged files (see SpoolSweeper.h).
#include "SpoolSweeper.h"

#include <signal.h>

#include "SpoolRecovery.h"

namespace gw {

SpoolSweeper::SpoolSweeper(SpoolConfig spool, GatewayLog& log, unsigned intervalSeconds)
    : _spool(std::move(spool)), _log(log), _interval(intervalSeconds) {
    // _thread then stays unstarted, so the destructor's joinable() is false and it only sets
    // _stop.
    if (_spool.spool.empty() || intervalSeconds == 0) return;
    _thread = std::thread([this] { run(); });
}

SpoolSweeper::~SpoolSweeper() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Set under the mutex so run() cannot test the predicate, miss the change and then sleep a
        // whole interval.
        _stop = true;
    }
    _wake.notify_all();
    if (_thread.joinable()) _thread.join();
}

void SpoolSweeper::run() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        // True only once _stop is set; a timeout with _stop false runs a pass, and spurious
        // wakeups are rechecked by the predicate.
        if (_wake.wait_for(lock, _interval, [this] { return _stop; })) return;
        // Unlocked during the pass so the destructor can set _stop; its join then waits for the
        // pass to end.
        lock.unlock();
        logRecovery(_log, recoverDeadWriters(_spool.spool, _spool.queueDirs(), _spool.doneLog()));
        lock.lock();
    }
}

}  // namespace gw
