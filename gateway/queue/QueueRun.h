#pragma once
// What `filteraction queue run` does each time a timer calls it: deferred messages whose release
// time has come and retry entries whose next attempt is due are delivered (QueueRetry.h), and
// quarantined and archived messages whose area's aging has passed are removed. It is safe to run twice at once (each message is claimed by one command)
// and beside scans.
#include <ctime>
#include <string>
#include <vector>

#include "QueueRelease.h"
#include "QueueRetry.h"

namespace gw {

struct QueueRunReport {
    std::vector<QueueResult> results;
    std::vector<QueueProblem> problems;  // files left alone, with the reason
};

// A deferred message is due once `now` reaches its release time: the start of the rule's window
// (hour:minute to 23:59, local time) or, when that had passed when it was postponed, the time it
// was postponed. One that a run missed goes at the next run. A failure that may pass moves it to
// the retry queue, with back-off; any other failure holds it, with the reason. A quarantined or
// archived message expires when its area's aging days (from the sidecar) have passed since it
// was stored; an area without aging (0 or none) keeps its messages.
bool isDue(const QueueEntry& entry, time_t now);
bool hasExpired(const QueueEntry& entry, time_t now);
// When a quarantined or archived message expires; 0 when it never does.
time_t expiryTime(const QueueEntry& entry);

// `flush` (`queue flush`, as postqueue -f): every retry entry is tried now, due or not.
QueueRunReport runQueues(const HostServices& host, time_t now, const std::string& who, bool flush = false);

}  // namespace gw
