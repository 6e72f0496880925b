#pragma once
// The named objects of a long run (the milter, a scan batch), kept in step with the store while
// it runs. A thread checks the store's change counter every few seconds, and at once on SIGHUP;
// when it moved, the records are read again and the new set replaces the old one for messages
// that start afterwards. A message holds the set it started with (a shared pointer) until it is
// done, so it finishes with the objects it started with; the old set is freed by the last one.
// A reload that fails keeps the loaded set and is logged at level 1.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "LogMsg.h"
#include "NamedObjMgrForScanner.h"

namespace KOLM {
class RdbmsInterface;
}

namespace gw {

class LiveNamedObjects {
public:
    // `log` (may be null) must outlive this object; it is used from the watching thread.
    LiveNamedObjects(std::string store, KOLM::LogMsg* log);
    ~LiveNamedObjects();  // stops the watching thread
    LiveNamedObjects(const LiveNamedObjects&) = delete;
    LiveNamedObjects& operator=(const LiveNamedObjects&) = delete;

    // The set loaded at start-up, and the change count read before it was loaded.
    void seed(NamedObjMgrForScanner&& objects, std::int64_t changeCount);

    // The current set; any thread. Never null.
    std::shared_ptr<const NamedObjMgrForScanner> current() const;

    // Reads the change counter and loads the records again when it moved since the last load
    // (always with `force`). False with the reason when the store could not be read; the loaded
    // set then stays.
    bool refresh(bool force, std::string& error);

    // Starts the watching thread: a check every `intervalSeconds` (none when 0) and a forced
    // reload on each SIGHUP. Call before other threads start, from the thread that should
    // take SIGHUP. False when SIGHUP cannot be caught.
    bool startWatching(unsigned intervalSeconds, std::string& error);

    // Loads completed since the start (tests and the log).
    unsigned reloads() const { return _reloads.load(); }

private:
    void watch(int hangupFd, unsigned intervalSeconds);

    const std::string _store;
    KOLM::LogMsg* const _log;
    mutable std::mutex _mutex;  // guards _current and _count
    std::shared_ptr<const NamedObjMgrForScanner> _current;
    std::int64_t _count = -1;
    std::mutex _refreshing;  // one load at a time; guards _checker
    std::unique_ptr<KOLM::RdbmsInterface> _checker;
    std::atomic<unsigned> _reloads{0};
    int _stopPipe[2] = {-1, -1};
    std::thread _thread;
};

}  // namespace gw
