#pragma once
// Where the spool and the queues an administrator works with lie, and how a delivery that failed
// for now is retried: what every spool reader and writer is given at start-up and only reads
// afterwards, so message threads share it without a lock.
#include <string>
#include <vector>

#include "RetryPolicy.h"

namespace gw {

struct SpoolConfig {
    std::string spool;       // outbox, deferred, hold, deleted.log, done.log
    std::string smtpRelay;   // host[:port]; empty: outbound mail goes to <spool>/outbox
    std::string quarantine;  // [general] queue_quarantine, swept at start-up
    std::string archive;     // [general] queue_archive, swept at start-up
    RetryPolicy retry;       // when a delivery that failed for now is tried again (<spool>/retry)

    std::string doneLog() const { return spool.empty() ? std::string() : spool + "/done.log"; }
    std::vector<std::string> queueDirs() const;
};

}  // namespace gw
