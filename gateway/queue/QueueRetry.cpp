// A delivery attempt of a waiting message and what follows from it. The attempt itself is the
// same one path every message takes (processMessage, nothing rescanned), under the policy that a
// failure which may pass leaves the message where it is; this file then decides between waiting
// longer and giving up, and carries that out:
//   - waiting longer in retry rewrites the sidecar atomically, then puts the claim back. A crash
//     between leaves a claim that the next start puts back: the message waits with its new count.
//   - moving (deferred or hold to retry, retry to hold) stages the new copy and takes the claimed
//     files away in one done-log line (SpoolTransaction); a crash before that line leaves the
//     claim, put back at the next start, and nothing else.
#include "QueueRetry.h"

#include <cerrno>
#include <cstring>

#include "DirHandle.h"
#include "DoneLog.h"
#include "RetryPolicy.h"
#include "SafeText.h"
#include "SpoolFiles.h"
#include "SpoolTransaction.h"

namespace gw {
namespace {

void logResult(const HostServices& host, const QueueResult& r, const std::string& who, unsigned attempts,
               time_t next) {
    if (host.log == nullptr) return;
    std::string line = r.id + ": op=" + r.op + " queue=" + queueName(r.queue) + " by=" + visible(who) +
                       " outcome=" + r.outcome;
    if (attempts != 0) line += " attempts=" + std::to_string(attempts);
    if (next != 0) line += " next=" + isoUtc(next);
    if (!r.newQueueId.empty()) line += " queue_id=" + r.newQueueId;
    if (!r.newPath.empty()) line += " path=" + visible(r.newPath);
    if (!r.reason.empty()) line += " reason=" + visible(r.reason);
    int level = r.outcome == "released" || r.outcome == "consumed" ? 2 : 1;
    if (host.log->level >= level) host.log->log(level, "%s", line.c_str());
}

void putBack(const QueueEntry& entry, FileEnv& env, QueueResult& r) {
    if (Status s = unclaimEntry(entry, env); !s.ok()) {
        r.reason += (r.reason.empty() ? "" : "; ") + std::string("it stays claimed as '") +
                    claimedName(entry.paths.message) + "' until the next start (" + std::strerror(s.error()) + ")";
    }
}

// The claimed message into another queue as a new entry of the same id, in one commit that
// also takes the claimed files away. False with `r.reason` when nothing changed.
bool moveEntry(const QueueEntry& entry, const std::string& bytes, const HoldRequest& request,
               const std::string& doneOutcome, const HostServices& host, QueueResult& r) {
    SpoolTransaction transaction(host.spool.doneLog(), Durability::Immediate, host.files);
    std::string path;
    std::string ruleId = entry.sidecar.contains("rule_id") && entry.sidecar["rule_id"].is_string()
                             ? entry.sidecar["rule_id"].get<std::string>()
                             : std::string();
    const std::string baseId = entry.id.substr(0, 36);
    if (Status held = holdBytes(host.spool, transaction, bytesOf(bytes), baseId, request, ruleId, &path); !held.ok()) {
        transaction.abort();
        r.reason += "; cannot move it: " + held.text();
        return false;
    }
    transaction.removeOnCommit(entry.paths.sidecar);
    transaction.removeOnCommit(claimedName(entry.paths.message));
    Status status = transaction.commit({inputDigest(bytes), baseId, entry.paths.message, doneOutcome, {}});
    if (!status.ok() && !transaction.committed()) {
        r.reason += "; cannot move it: " + status.text();
        return false;
    }
    r.newPath = path;
    if (!status.ok()) r.reason += "; " + status.text();  // a file the next start finishes
    return true;
}

// A run that listed the entry before another run tried it and put it back would try it again at
// once: after the claim, the sidecar must still be the one listed.
bool stillAsListed(const QueueEntry& entry) {
    if (entry.queue != Queue::Retry) return true;
    DirHandle dir;
    std::string text;
    const std::string name = entry.paths.sidecar.substr(entry.paths.sidecar.rfind('/') + 1);
    if (DirHandle::openBelow(entry.paths.root, entry.paths.below, dir) != 0 || dir.readFile(name, text) != 0) {
        return false;
    }
    nlohmann::json now = nlohmann::json::parse(text, nullptr, false);
    return !now.is_discarded() && now == entry.sidecar;
}

HoldRequest requestFor(const QueueEntry& entry, const std::string& reason, time_t now) {
    HoldRequest request;
    request.reason = reason;
    request.envelope = entry.envelope;
    request.now = now;
    // Moved between retry and hold, a message keeps the record of where it came from.
    auto text = [&entry](const char* key) {
        auto at = entry.sidecar.find(key);
        return at != entry.sidecar.end() && at->is_string() ? at->get<std::string>() : std::string();
    };
    request.origin = {text("mta_id"), text("client")};
    return request;
}

}  // namespace

bool isRetryDue(const QueueEntry& entry, time_t now, bool flush) {
    switch (entry.queue) {
        case Queue::Retry: return flush || now >= entry.nextAttempt;
        case Queue::Deferred: return now >= entry.releaseTime;
        case Queue::Hold: return entry.temporary;
        default: return false;
    }
}

QueueResult retryEntry(const QueueEntry& entry, time_t now, const std::string& who, const HostServices& host) {
    QueueResult r;
    r.queue = entry.queue;
    r.id = entry.id;
    r.op = entry.queue == Queue::Deferred ? "release" : "retry";
    if (Status claimed = claimEntry(entry, host.files); !claimed.ok()) {
        const int rc = claimed.error();
        r.outcome = rc == ENOENT ? "gone" : "failed";
        r.reason = rc == ENOENT ? "no longer queued: another command took it"
                                : "cannot claim '" + entry.paths.message + "': " + std::strerror(rc);
        r.temporary = rc != ENOENT;
        logResult(host, r, who, 0, 0);
        return r;
    }
    if (!stillAsListed(entry)) {
        r.outcome = "gone";
        r.reason = "another run tried it since it was listed";
        putBack(entry, host.files, r);
        logResult(host, r, who, 0, 0);
        return r;
    }
    const std::string claimed = claimedName(entry.paths.message);
    ScanInput input{entry.paths.message, {}, {entry.paths.sidecar, claimed}};
    if (Status s = readEntryMessage(entry, true, input.bytes); !s.ok()) {
        r.outcome = "failed";
        r.reason = "cannot read '" + claimed + "': " + s.text();
        putBack(entry, host.files, r);
        logResult(host, r, who, 0, 0);
        return r;
    }
    ScanRequest request;
    request.envelope = entry.envelope;
    request.envelopeFromHeaders = false;
    request.finisher = std::make_shared<SpoolFinisher>(HoldPolicy::KeepTemporary);
    MessageOutcome o = processMessage(request, input, host);
    if (takeFate(o, r)) {
        logResult(host, r, who, 0, 0);
        return r;
    }
    r.newQueueId.clear();
    if (o.fate != Fate::Kept || !o.temporary) {
        // Nothing of the attempt was committed and it is no failure of delivery: as it was.
        r.outcome = "kept";
        r.temporary = true;
        putBack(entry, host.files, r);
        logResult(host, r, who, 0, 0);
        return r;
    }

    const RetryPolicy& policy = host.spool.retry;
    const unsigned attempts = entry.queue == Queue::Retry ? entry.attempts + 1 : 1;
    const time_t first = entry.queue == Queue::Retry ? entry.firstFailure
                         : entry.queue == Queue::Hold ? entry.stored
                                                      : now;
    if (lifetimeOver(policy, first, now)) {
        HoldRequest hold = requestFor(entry, "gave up after " + std::to_string(attempts) + " attempt" +
                                                 (attempts == 1 ? "" : "s") + " in " + durationText(now - first) +
                                                 ": " + o.reason,
                                      now);
        r.reason = hold.reason;
        r.temporary = false;
        if (moveEntry(entry, input.bytes, hold, "held", host, r)) {
            r.outcome = "gave-up";
        } else {
            r.outcome = "kept";
            putBack(entry, host.files, r);
        }
        logResult(host, r, who, attempts, 0);
        return r;
    }
    const time_t next = now + backoffAfter(policy, attempts);
    if (entry.queue == Queue::Retry) {
        nlohmann::json sidecar = entry.sidecar;
        sidecar["attempts"] = attempts;
        sidecar["next_attempt"] = isoUtc(next);
        sidecar["last_reason"] = o.reason;
        // A sidecar that cannot be rewritten leaves the entry due: the next run tries again.
        if (Status s = writeFileAtomically(entry.paths.sidecar, dumpJson(sidecar, 2) + "\n", host.files); !s.ok()) {
            r.reason += "; cannot write '" + entry.paths.sidecar + "': " + std::strerror(s.error());
        }
        r.outcome = "deferred";
        putBack(entry, host.files, r);
        logResult(host, r, who, attempts, next);
        return r;
    }
    HoldRequest retry = requestFor(entry, o.reason, now);
    retry.temporary = true;
    retry.firstFailure = first;
    retry.attempts = attempts;
    if (moveEntry(entry, input.bytes, retry, "retry", host, r)) {
        r.outcome = "retry";
    } else {
        r.outcome = "kept";
        putBack(entry, host.files, r);
    }
    logResult(host, r, who, attempts, next);
    return r;
}

}  // namespace gw
