#pragma once
// What an administrator (or `queue run`) does to one queued message: release it to its
// recipients, or take it away (delete, or expiry when its area's aging has passed). Each
// operation claims the message first (QueueStore.h), so a second command at the same time finds
// it gone instead of doing it twice, and finishes in one done-log line that also takes the
// message out of its queue; whatever fails before that line puts the claim back.
#include <string>
#include <vector>

#include "MessageProcessor.h"
#include "QueueStore.h"

namespace gw {

struct ReleaseOptions {
    std::vector<std::string> to;       // empty: the sidecar's recipients
    std::vector<ActionSpec> rescan;    // empty: delivered as stored, no rule runs
    unsigned ruleId = 1;               // the rule id the rescan runs as
    HoldPolicy holdPolicy = HoldPolicy::KeepQueued;
    std::string who;                   // who asked, for the log line
};

// How one queue operation ended.
struct QueueResult {
    Queue queue = Queue::Hold;
    std::string id;
    std::string op;           // release, delete, expire
    std::string outcome;      // released, consumed, held, deleted, expired, kept, gone, failed
    std::string reason;
    bool temporary = false;   // a failure that may pass if tried again
    bool partial = false;     // released or consumed, but a recipient refused it (that copy waits in retry or hold)
    std::string newQueueId;   // the queue id the released message was delivered under
    std::string newPath;      // where it went when it did not leave the host (outbox, hold, a queue)

    bool failed() const { return outcome == "failed" || outcome == "kept"; }
};

// The queue's reading of where a released or retried message went, the one place its fate
// becomes the queue's word: true, with "released", "consumed" or "held", when the message left
// its queue; false (nothing of it was committed) otherwise, the outcome left for the caller.
bool takeFate(const MessageOutcome& o, QueueResult& r);

// Delivers the stored message to its envelope recipients (or `options.to`) through the relay or
// the outbox, as normal delivery does; with `options.rescan`, runs those actions on it first, as
// a scan would. The message leaves its queue only when it was delivered (or the rescan's rule
// consumed it); an archived message is a record and stays. Anything else leaves it queued
// ("kept"), unless the hold policy sends it to hold.
QueueResult releaseEntry(const QueueEntry& entry, const ReleaseOptions& options, const HostServices& host);

// Takes the message out of its queue for good: op "delete" (asked for) or "expire" (aging).
QueueResult removeEntry(const QueueEntry& entry, const std::string& op, const std::string& who,
                        const HostServices& host);

}  // namespace gw
