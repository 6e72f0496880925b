#pragma once
// How a front end carries out a decision (Decision.h). The decision says where the message must
// go; the finisher knows what "deliver" and "hold" mean where the message came from: the scan and
// the queue deliver through the relay or the outbox and hold in the spool, the milter hands the
// changed message back to its MTA and leaves what would be held to the MTA, `scan --out` writes
// the copy asked for. A finisher keeps no state of a message: one serves a whole batch, from
// several threads.
#include <memory>
#include <string>

#include "SpoolAdapter.h"
#include "SpoolConfig.h"
#include "SpoolTransaction.h"

namespace gw {

struct MessageOutcome;
struct ScanInput;

// One message's handles, for its finisher.
struct Handling {
    const ScanInput& input;
    const SpoolConfig& spool;
    SpoolTransaction& transaction;
    SpoolAdapter* adapter = nullptr;  // null until the message is parsed
    OvMsgMailMessage* msg = nullptr;  // null: only the bytes as received are trusted
    MessageOrigin origin = {};        // recorded in the sidecar of what is queued
};

class Finisher {
public:
    virtual ~Finisher() = default;
    // Once the rules have run, before their decision is carried out. False (with `out` saying
    // why) when the message must not go on.
    virtual bool afterRules(Handling& h, MessageOutcome& out) const;
    // The message goes on to the envelope recipients it has.
    virtual void deliver(Handling& h, MessageOutcome& out) const = 0;
    // The message must be kept for a person: `hold` says why and under which envelope.
    virtual void hold(Handling& h, const HoldRequest& hold, MessageOutcome& out) const = 0;
};

// What becomes of a message that would be held. A scan holds it; a message released from a queue
// that cannot go stays where it was instead (its queue files are not taken away).
enum class HoldPolicy {
    Hold,            // scan: into the hold queue
    KeepQueued,      // queue release: it stays in its queue, whatever failed
    KeepTemporary,   // queue run: a failure that may pass stays queued for the next run; others are held
};

// The spool's: the relay or the outbox, and the hold (or retry) queue.
class SpoolFinisher : public Finisher {
public:
    explicit SpoolFinisher(HoldPolicy policy = HoldPolicy::Hold) : _policy(policy) {}
    void deliver(Handling& h, MessageOutcome& out) const override;
    void hold(Handling& h, const HoldRequest& hold, MessageOutcome& out) const override;

private:
    HoldPolicy _policy;
};

// The MTA's: nothing is delivered or held here. The final message and envelope go back in the
// outcome (Fate::Returned); a message that would be held is Unplaced, for the MTA to keep.
class MtaFinisher : public Finisher {
public:
    void deliver(Handling& h, MessageOutcome& out) const override;
    void hold(Handling& h, const HoldRequest& hold, MessageOutcome& out) const override;
};

// `scan --out`: the message as the rules left it is written to the input's output file (or
// <dir>/<name>.eml, or standard output for "-") instead of being delivered; what must be held
// is held in the spool.
class CopyFinisher : public SpoolFinisher {
public:
    explicit CopyFinisher(std::string dir) : _dir(std::move(dir)) {}
    bool afterRules(Handling& h, MessageOutcome& out) const override;
    void deliver(Handling& h, MessageOutcome& out) const override;

private:
    std::string _dir;
};

}  // namespace gw
