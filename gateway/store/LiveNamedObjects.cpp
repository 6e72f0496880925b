/*
 * Keeps a swappable set of named objects in step with the store. seed installs the start-up set
 * and its change count, and current hands out the set under _mutex. refresh compares the store's
 * change counter with the count of the loaded set and loads a fresh set only when the counter
 * moved or when forced; _refreshing keeps loads one at a time, and the swap itself happens under
 * _mutex. startWatching starts a thread running watch, which polls a stop pipe and the hangup pipe
 * and calls refresh on each timeout or hangup. The destructor writes to the stop pipe and joins
 * that thread.
 */
#include "LiveNamedObjects.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

#include "HangupSignal.h"
#include "NamedObjectLoader.h"
#include "NamedObjectTable.h"
#include "RdbmsInterface.h"
#include "StoreLocation.h"

namespace gw {

LiveNamedObjects::LiveNamedObjects(std::string store, KOLM::LogMsg* log)
    : _store(std::move(store)), _log(log), _current(std::make_shared<NamedObjMgrForScanner>()) {}

LiveNamedObjects::~LiveNamedObjects() {
    // Only a started watcher needs waking: one byte on the stop pipe ends its poll and watch
    // returns, so join does not wait out the interval.
    if (_thread.joinable()) {
        char byte = 'S';
        ssize_t ignored = ::write(_stopPipe[1], &byte, 1);
        (void)ignored;
        _thread.join();
    }
    // The pipe ends stay -1 when startWatching never made the pipe, and closing is then skipped.
    for (int fd : _stopPipe)
        if (fd >= 0) ::close(fd);
}

void LiveNamedObjects::seed(NamedObjMgrForScanner&& objects, std::int64_t changeCount) {
    // The new set is built before the lock is taken, so _mutex guards only the pointer swap.
    auto set = std::make_shared<NamedObjMgrForScanner>(std::move(objects));
    std::lock_guard<std::mutex> lock(_mutex);
    _current = std::move(set);
    _count = changeCount;
}

std::shared_ptr<const NamedObjMgrForScanner> LiveNamedObjects::current() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _current;
}

bool LiveNamedObjects::refresh(bool force, std::string& error) {
    // Held for the whole call, so the watcher and any other caller never load at the same time; it
    // also guards _checker.
    std::lock_guard<std::mutex> one(_refreshing);
    std::int64_t loadedAt = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        loadedAt = _count;
    }
    // With force the counter check is skipped and the records are always loaded again.
    if (!force) {
        // A file store that is not there yet has nothing to load.
        if (!KOLM::isServerStore(_store) && ::access(_store.c_str(), F_OK) != 0) return true;
        // One connection serves every check; it is made again after a failure.
        if (!_checker) _checker = std::make_unique<KOLM::RdbmsInterface>(_store);
        std::int64_t now = 0;
        // On a failed open or read the connection is dropped, so the next check makes a new one.
        if (!_checker->isOpen() || !KOLM::readChangeCount(*_checker, now)) {
            error = KOLM::displayStore(_store) + ": " + _checker->lastError();
            _checker.reset();
            return false;
        }
        // Example: loaded at count 41 and the store still says 41, so nothing is read.
        if (now == loadedAt) return true;
    }
    auto fresh = std::make_shared<NamedObjMgrForScanner>();
    std::int64_t count = 0;
    // On failure _current and _count are left as they were; count gets the counter read before the
    // records.
    if (!loadNamedObjects(_store, *fresh, error, _log, nullptr, &count)) return false;
    std::size_t records = fresh->size();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Messages still holding the old pointer keep using it; that set is freed when the last
        // holder lets go.
        _current = std::move(fresh);
        _count = count;
    }
    ++_reloads;
    if (_log != nullptr && _log->level >= 2)
        _log->log(2, "named objects reloaded: records=%zu change_count=%lld", records, static_cast<long long>(count));
    return true;
}

bool LiveNamedObjects::startWatching(unsigned intervalSeconds, std::string& error) {
    int hangup = hangupPipe();
    // A negative hangup descriptor means there is no hangup pipe to watch.
    if (hangup < 0 || ::pipe2(_stopPipe, O_CLOEXEC) != 0) {
        error = "cannot watch for SIGHUP";
        return false;
    }
    // The watcher never takes a signal: SIGHUP goes to the thread that started it, whose
    // handler wakes the watcher through the pipe, and SIGTERM and SIGINT to whoever handles them.
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGHUP);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    // A new thread inherits the creating thread's mask, so blocking here and restoring the mask
    // right after the thread is made leaves the three signals blocked in the watcher only.
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    _thread = std::thread([this, hangup, intervalSeconds] { watch(hangup, intervalSeconds); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return true;
}

void LiveNamedObjects::watch(int hangupFd, unsigned intervalSeconds) {
    // Example: 5 seconds gives a 5000 ms timeout; 0 gives -1, so poll waits until the stop pipe or
    // a hangup wakes it.
    const int timeout = intervalSeconds == 0 ? -1 : static_cast<int>(intervalSeconds) * 1000;
    for (;;) {
        pollfd fds[2] = {{_stopPipe[0], POLLIN, 0}, {hangupFd, POLLIN, 0}};
        int n = ::poll(fds, 2, timeout);
        if (n < 0) continue;  // EINTR
        // The stop pipe is checked first, so a stop wins over a pending hangup.
        if (fds[0].revents != 0) return;
        bool force = false;
        if (fds[1].revents != 0) {
            char bytes[64];
            // Reads until no more bytes come, so several hangups queued together lead to one
            // forced reload.
            while (::read(hangupFd, bytes, sizeof bytes) > 0) {
            }
            force = true;
            if (_log != nullptr && _log->level >= 2) _log->log(2, "SIGHUP: reloading the named objects");
        }
        std::string error;
        // A plain timeout reaches here with force false and does only the counter check.
        if (!refresh(force, error) && _log != nullptr && _log->level >= 1)
            _log->log(1, "named objects not reloaded, the loaded ones stay: %s", error.c_str());
    }
}

}  // namespace gw
