#pragma once
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Envelope.h"
#include "KolmTypes.h"
#include "OvGwAdapter.h"
#include "QueueId.h"
#include "SmtpSender.h"
#include "SpoolConfig.h"
#include "SpoolTransaction.h"
#include "TokenMap.h"

namespace gw {

// Error codes of the spool adapter beside errno values.
enum SpoolError : unsigned {
    SPOOL_NO_DIRECTORY = 1001,   // the queue directory for the operation is not configured
    SPOOL_NO_MESSAGE = 1002,     // null message
    SPOOL_WRITE_MESSAGE = 1003,  // the message could not be serialised
    SPOOL_SMTP_FAILED = 1004,    // the SMTP peer refused or could not be reached
    SPOOL_RESCAN_FAILED = 1005,  // a rescanned message failed its rules (it is held when it can be)
    SPOOL_BAD_ADDRESS = 1006,    // an envelope address was refused before it reached SMTP
    SPOOL_BAD_TIME = 1007,       // a postpone time that is no time of day (hour over 23, minute over 59)
    SPOOL_BAD_DESTINATION = 1008,  // a handoff destination that is not a host and a port 1 to 65535
    SPOOL_UNRESOLVED = 1009,     // a handoff host name that does not resolve
    SPOOL_PATH_TOO_LONG = 1010,  // the quarantine path would be longer than the one tokens can report
};

struct AdapterCallRecord {
    std::string op;
    std::map<std::string, std::string> args;
    int result = 0;
    unsigned error = 0;
    std::string reason;                      // why it failed, or what was held
    std::vector<RecipientOutcome> refused;   // recipients an SMTP peer refused
    // Sending operations only: the envelope handed over and where the message went ("relay
    // HOST:PORT", the outbox file, "handoff HOST:PORT", or what the rescan did with it).
    bool sends = false;
    std::string queueId;  // Ours: the queue id of the message handed over
    Envelope envelope;
    std::string destination;
    // Operations that take the message out of delivery: where it went ("deleted", "handoff
    // HOST:PORT", the queue file), which is the message's place when the operation succeeded.
    std::string takenTo;
    // A readdress or a handoff: the message itself goes, not a notification the actions made.
    bool carriesMessage = false;
};

// What became of one message handed to SMTP or the outbox.
struct Delivery {
    unsigned error = 0;      // 0: delivered to at least one recipient (the others' copy is held)
    bool temporary = false;  // the failure may pass if tried again
    std::string reason;
    std::string destination;  // "relay HOST:PORT", "handoff HOST:PORT" or the outbox file
    std::vector<RecipientOutcome> refused;
    std::string place;       // Ours: where it went (the outbox file, or the relay and its reply)
};

// Where a message came from, as its front end was told; every sidecar written for it records
// what is known ("mta_id", "client"), so that a queued message can be traced to the MTA's log.
struct MessageOrigin {
    std::string mtaId;   // the MTA's queue id for the message; empty: not told
    std::string client;  // the SMTP client's address; empty: not told, or a local submission

    bool empty() const { return mtaId.empty() && client.empty(); }
};

// Envelope and reason of a message put into the hold queue, or, when the failure may pass
// (`temporary`), into the retry queue that `queue run` delivers from with back-off.
struct HoldRequest {
    std::string reason;
    bool temporary = false;
    // Held for want of a virus verdict, before its rules were done: kept in hold, never in
    // retry, since a retry delivers what it holds without passing the rules again.
    bool unscanned = false;
    Envelope envelope;  // empty: the message's own
    MessageOrigin origin;  // empty: the adapter's (SpoolAdapter::setOrigin)
    std::vector<RecipientOutcome> refused;
    // Ours, for the retry queue: the attempts that failed so far, when the first of them did
    // (0: now), and "now" itself (0: the clock; `queue run` passes its own).
    unsigned attempts = 1;
    time_t firstFailure = 0;
    time_t now = 0;
};

// The embedded transport. Everything it writes for a message is staged in that message's
// SpoolTransaction and appears only when the host commits it. One adapter serves one message:
// it reads that message's tokens for the metadata it keeps. A copy it could not keep (a refused
// recipient's copy that the hold queue would not take) is listed in `unkept()`: the host must
// then not count the message as finished.
class SpoolAdapter : public OvGwAdapter {
public:
    // Runs the rules on a message sent "to be scanned"; false when an action failed, with why in
    // `why` when the rules can tell (a scanner that gave no verdict). The message is sent
    // afterwards whatever the actions did with it: a rule that deletes or quarantines what it
    // notifies about must not swallow its own notification.
    using Rescan = std::function<bool(OvMsgMailMessage* msg, std::string& why)>;

    SpoolAdapter(SpoolConfig config, const KOLM::TokenMap<ScanToken>& tokens, SpoolTransaction& transaction);

    // sendScanned hands the message to this hook (the host runs the rules again).
    void setRescan(Rescan rescan) { _rescan = std::move(rescan); }
    // The name of the input the message came from, for the deletion log.
    void setInputName(std::string name) { _inputName = std::move(name); }
    // Where the message came from, for the sidecars of what this adapter queues.
    void setOrigin(MessageOrigin origin) { _origin = std::move(origin); }
    // Ours: each send a peer takes is recorded at once in the done log under the input's digest,
    // so that a rerun after a crash does not send it again; a send that `earlier` (borrowed, may
    // be null) records for the same peer and envelope is not made again. Empty digest: neither.
    void setSendLog(std::string inputDigest, const DoneLog* earlier) {
        _inputDigest = std::move(inputDigest);
        _earlierRuns = earlier;
    }

    int resendMessage(unsigned* error, OvMsgMailMessage* msg, int flag) override;
    int sendScanned(unsigned* error, OvMsgMailMessage* msg, int flag) override;
    int sendDirect(unsigned* error, OvMsgMailMessage* msg) override;
    int postponeMessage(unsigned* error, OvMsgMailMessage* msg, unsigned char hour, unsigned char minute,
                        unsigned char untilHour, unsigned char untilMinute) override;
    int handOff(unsigned* error, OvMsgMailMessage* msg, const char* address, unsigned port) override;
    int quarantineMessage(unsigned* error, OvMsgMailMessage* msg, const char* reserved, const char* directory,
                          char* name) override;
    int archiveMessage(unsigned* error, OvMsgMailMessage* msg, const char* reserved, const char* directory,
                       char* name) override;
    int deleteMessage(unsigned* error, OvMsgMailMessage* msg) override;

    // Normal delivery of a message that no action consumed: the relay, or <spool>/outbox.
    Delivery deliver(OvMsgMailMessage* msg);
    // Keeps a message that could not be finished: <spool>/hold/<queue id>.eml and .json, or
    // <spool>/retry/ for a failure that may pass (hold when retry cannot take it). A failure
    // names every place tried; `path` (when given) receives the file.
    Status hold(OvMsgMailMessage* msg, const HoldRequest& request, std::string* path = nullptr);

    const std::vector<AdapterCallRecord>& calls() const { return _calls; }
    const std::vector<std::string>& unkept() const { return _unkept; }

private:
    int finish(unsigned* error, AdapterCallRecord call, unsigned code);
    int finish(unsigned* error, AdapterCallRecord call, const Delivery& delivery);
    // Mail an action made (a notification, a feedback) goes as normal delivery goes, and is kept
    // as a message normal delivery could not deliver is kept: a failure that may pass waits in
    // retry for `queue run`, any other is held. Kept, it is the gateway's to deliver, and the
    // action that asked is told it went (the call's reason and destination say where it waits).
    // Neither sent nor kept, it fails, and it is listed in unkept().
    int sendMade(unsigned* error, AdapterCallRecord call, OvMsgMailMessage* msg);
    Status storeMessage(OvMsgMailMessage* msg, const std::string& path, const std::string& metaPath,
                        const std::string& meta);
    Delivery sendOut(OvMsgMailMessage* msg, const std::string& host, unsigned port, const std::string& peer);
    std::string envelopeJson(OvMsgMailMessage* msg, const std::map<std::string, std::string>& extra) const;

    SpoolConfig _config;
    const KOLM::TokenMap<ScanToken>& _tokens;
    SpoolTransaction& _transaction;
    Rescan _rescan;
    std::string _inputName;
    MessageOrigin _origin;
    std::string _inputDigest;
    const DoneLog* _earlierRuns = nullptr;
    unsigned _sends = 0;  // sendOut calls so far: a send's number within its input
    std::vector<AdapterCallRecord> _calls;
    std::vector<std::string> _unkept;
};

// Hold for bytes that never became a message object (or whose object can no longer be trusted):
// stages <spool>/hold/<queue id>.eml and .json with the bytes exactly as received (retry/ for a
// temporary failure, as SpoolAdapter::hold).
Status holdBytes(const SpoolConfig& config, SpoolTransaction& transaction, const Produce& bytes,
                 const std::string& queueId, const HoldRequest& request, const std::string& ruleId = std::string(),
                 std::string* path = nullptr);

// The message as it is written, produced straight into a file (EINVAL for an object the message
// library did not make).
Produce writtenMessage(const OvMsgMailMessage* msg);

// Recipients an SMTP peer refused, as sidecars and reports list them.
nlohmann::json recipientOutcomesJson(const std::vector<RecipientOutcome>& outcomes);

// When a postponed message may go: the rule's time of day (local time) today when that is still
// ahead, at once when the window [hour:minute, untilHour:untilMinute] is open now, and at the
// window's start tomorrow when today's has closed. -1 for a time that is no time of day or a
// window that ends before it starts.
time_t postponeRelease(time_t now, unsigned hour, unsigned minute, unsigned untilHour, unsigned untilMinute);

}  // namespace gw
