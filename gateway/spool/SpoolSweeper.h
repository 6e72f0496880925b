#pragma once
// A run that lasts (the milter) finishes the staged files of writers that are gone at an
// interval, on a thread of its own: a batch killed beside it has its committed messages placed
// within that interval rather than at the next start of some other run. Each pass is one
// directory read when no writer is gone (recoverDeadWriters), and leaves what it could not
// finish for the next pass.
//
// The thread blocks every signal, so SIGTERM, SIGINT and SIGHUP keep going where the front end
// sends them. It logs through the run's GatewayLog, which must outlive the sweeper.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "GatewayLog.h"
#include "SpoolConfig.h"

namespace gw {

class SpoolSweeper {
public:
    // No thread is started for an empty spool or an interval of 0.
    SpoolSweeper(SpoolConfig spool, GatewayLog& log, unsigned intervalSeconds);
    // Stops the thread, waiting for a pass in progress.
    ~SpoolSweeper();
    SpoolSweeper(const SpoolSweeper&) = delete;
    SpoolSweeper& operator=(const SpoolSweeper&) = delete;

private:
    void run();

    SpoolConfig _spool;
    GatewayLog& _log;
    std::chrono::seconds _interval;
    std::mutex _mutex;  // guards _stop
    std::condition_variable _wake;
    bool _stop = false;
    std::thread _thread;
};

}  // namespace gw
