// Release and removal of one queued message. The order is what keeps a message in exactly one
// place: claim (rename), do the work, then one done-log line that makes the new copies visible
// and takes the claimed files away. A failure before that line renames the claim back; a crash
// leaves the claim, which the next start puts back or, when the line was written, removes
// (recoverSpool). A message handed to SMTP just before a crash may be released twice: a
// duplicate is preferred to a loss.
#include "QueueRelease.h"

#include <cerrno>
#include <cstring>

#include "DirHandle.h"
#include "DoneLog.h"
#include "SafeText.h"
#include "SpoolTransaction.h"

namespace gw {
namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : ",") + i;
    return out;
}

// One line per operation, the queue id first.
void logResult(const HostServices& host, const QueueResult& r, const std::string& who,
               const std::vector<std::string>& recipients) {
    if (host.log == nullptr) return;
    std::string line = r.id + ": op=" + r.op + " queue=" + queueName(r.queue) + " by=" + visible(who);
    if (r.op == "release") line += " to=" + visible(joined(recipients));
    line += " outcome=" + r.outcome;
    if (!r.newQueueId.empty()) line += " queue_id=" + r.newQueueId;
    if (!r.reason.empty()) line += " reason=" + visible(r.reason);
    int level = r.failed() || r.partial ? 1 : 2;
    if (host.log->level >= level) host.log->log(level, "%s", line.c_str());
}

// Claims the entry; false (with `r` finished) when it cannot be had.
bool claim(const QueueEntry& entry, FileEnv& env, QueueResult& r) {
    Status claimed = claimEntry(entry, env);
    if (claimed.ok()) return true;
    if (claimed.error() == ENOENT) {
        r.outcome = "gone";
        r.reason = "no longer queued: another command took it";
    } else {
        r.outcome = "failed";
        r.reason = "cannot claim '" + entry.paths.message + "': " + std::strerror(claimed.error());
        r.temporary = true;
    }
    return false;
}

// Puts a claim back; a claim that stays is put back by the next start.
void unclaim(const QueueEntry& entry, FileEnv& env, QueueResult& r) {
    if (Status s = unclaimEntry(entry, env); !s.ok()) {
        r.reason += (r.reason.empty() ? "" : "; ") + std::string("it stays claimed as '") +
                    claimedName(entry.paths.message) + "' until the next start (" + std::strerror(s.error()) + ")";
    }
}

}  // namespace

bool takeFate(const MessageOutcome& o, QueueResult& r) {
    r.newQueueId = o.queueId;
    r.reason = o.reason;
    r.temporary = o.temporary;
    switch (o.fate) {
        case Fate::Delivered:
            r.outcome = "released";
            r.partial = !o.delivery.refused.empty();
            return true;
        case Fate::Consumed:
            r.outcome = "consumed";
            r.partial = !o.refused.empty();  // a readdress the peer took for some recipients only
            return true;
        case Fate::Held: r.outcome = "held"; return true;
        default: return false;
    }
}

QueueResult releaseEntry(const QueueEntry& entry, const ReleaseOptions& options, const HostServices& host) {
    QueueResult r;
    r.queue = entry.queue;
    r.id = entry.id;
    r.op = "release";
    ScanRequest request;
    request.actions = options.rescan;
    request.ruleId = options.ruleId;
    request.envelope = entry.envelope;
    if (!options.to.empty()) request.envelope.recipients = options.to;
    request.envelopeFromHeaders = false;
    request.finisher = std::make_shared<SpoolFinisher>(options.holdPolicy);
    if (!claim(entry, host.files, r)) {
        logResult(host, r, options.who, request.envelope.recipients);
        return r;
    }
    const std::string claimed = claimedName(entry.paths.message);
    ScanInput input{entry.paths.message, {}, {}};
    // An archived message is a record: a copy of it is released and it stays.
    const bool keep = entry.queue == Queue::Archive;
    if (!keep) input.queueFiles = {entry.paths.sidecar, claimed};
    if (Status s = readEntryMessage(entry, true, input.bytes); !s.ok()) {
        r.outcome = "failed";
        r.reason = "cannot read '" + claimed + "': " + s.text();
        unclaim(entry, host.files, r);
        logResult(host, r, options.who, request.envelope.recipients);
        return r;
    }

    MessageOutcome o = processMessage(request, input, host);
    const bool committed = takeFate(o, r);
    if (!committed) {
        // Nothing of the release was committed: the message is still the queued one.
        r.outcome = "kept";
        r.temporary = o.temporary || o.fate == Fate::Unplaced;
    }
    if (!committed || keep) unclaim(entry, host.files, r);
    logResult(host, r, options.who, request.envelope.recipients);
    return r;
}

QueueResult removeEntry(const QueueEntry& entry, const std::string& op, const std::string& who,
                        const HostServices& host) {
    QueueResult r;
    r.queue = entry.queue;
    r.id = entry.id;
    r.op = op;
    if (!claim(entry, host.files, r)) {
        logResult(host, r, who, {});
        return r;
    }
    const std::string claimed = claimedName(entry.paths.message);
    std::string bytes;
    readQueuedFile(claimed, bytes);  // only for the digest the done log keeps
    SpoolTransaction transaction(host.spool.doneLog(), Durability::Immediate, host.files);
    transaction.removeOnCommit(entry.paths.sidecar);
    transaction.removeOnCommit(claimed);
    const std::string outcome = op == "expire" ? "expired" : "deleted";
    Status status = transaction.commit({inputDigest(bytes), entry.id.substr(0, 36), entry.paths.message, outcome, {}});
    if (!status.ok() && !transaction.committed()) {
        r.outcome = "failed";
        r.reason = status.text();
        r.temporary = true;
        unclaim(entry, host.files, r);
    } else {
        r.outcome = outcome;
        r.reason = status.text();  // a file the next start removes
    }
    logResult(host, r, who, {});
    return r;
}

}  // namespace gw
