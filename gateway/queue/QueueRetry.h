#pragma once
// One delivery attempt of a message that waits for one: a retry entry whose time has come, a
// deferred message whose release time has come, or a hold entry marked temporary (written before
// the retry queue existed, or when retry could not take it). What the attempt decides:
//   delivered (or consumed by a rule)      -> it leaves its queue
//   refused for good                        -> hold, with the reply (a new hold copy)
//   failed for now, lifetime not over       -> retry, next attempt after the back-off
//   failed for now, lifetime over           -> hold for good, "gave up after N attempts ..."
// Each step claims the message first and finishes in one done-log line (QueueRelease.h), so
// two runs at once deliver it once, and a crash leaves it in exactly one place.
#include <ctime>
#include <string>

#include "QueueRelease.h"

namespace gw {

// `now` is the run's clock (the back-off and lifetime are counted from it). Outcomes beside
// releaseEntry's: "deferred" (waits in retry for `next`), "gave-up" (now in hold for good),
// "retry" (a deferred or hold entry moved to the retry queue).
QueueResult retryEntry(const QueueEntry& entry, time_t now, const std::string& who, const HostServices& host);

// The entries a run attempts: retry entries whose next attempt is due (every one with `flush`),
// deferred entries whose release time has come, hold entries marked temporary.
bool isRetryDue(const QueueEntry& entry, time_t now, bool flush);

}  // namespace gw
