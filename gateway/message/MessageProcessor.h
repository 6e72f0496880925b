#pragma once
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ArchiveLimits.h"
#include "CommitGroup.h"
#include "Finisher.h"
#include "GatewayLog.h"
#include "MimeLimits.h"
#include "NamedObjMgrForScanner.h"
#include "OVNotify.h"
#include "RuleConfig.h"
#include "RuleRunner.h"
#include "ScannerSettings.h"
#include "SmtpSession.h"
#include "SpoolAdapter.h"

namespace gw {

// What `filteraction scan` was asked to do, after its arguments were checked.
struct ScanRequest {
    std::vector<ActionSpec> actions;
    unsigned ruleId = 1;
    // An empty sender: the From header's address; no recipients: the To and Cc addresses.
    Envelope envelope;
    std::vector<std::pair<ScanToken, std::string>> presetTokens;
    std::vector<std::string> marks;       // part paths
    unsigned jobs = 1;
    bool skipDone = false;                // leave inputs the done log already records
    // Ours, for queued messages: the envelope is the one given even when empty (a null sender
    // stays null), never taken from the header.
    bool envelopeFromHeaders = true;
    // Where a decided message goes (Finisher.h); null: the spool's, which holds what it cannot deliver.
    std::shared_ptr<const Finisher> finisher;
    bool keepReports = true;              // ScanSummary::messages holds every report (else none)
    bool progress = false;                // show the batch's progress on stderr
    CommitGroup::Limits commitGroup;      // a batch's messages become durable in groups this big
    // Ours: set, the rules of the settings file are walked instead of `actions` and `ruleId`.
    std::shared_ptr<const RuleSet> rules;
    std::string mtaQueueId;  // Ours: the MTA's id for the message, for its log line
    // Ours: the SMTP session the message came in on, when the MTA told (scan --pipe).
    SmtpSession session;
    // Ours: bytes that do not begin with a header field are no message and never will be: they
    // are held as received instead of being delivered as a body without a header (scan --pipe,
    // whose caller cannot be told "bad input").
    bool holdWithoutHeader = false;
};

struct ScanInput {
    std::string path;
    std::string bytes;
    // A queued message's claimed files (QueueStore.h): the commit that finishes the message takes
    // them away, in the same done-log line, so the message is never in two places.
    std::vector<std::string> queueFiles;
    std::string output = {};       // the --out file ("-": standard output); empty: <outDir>/<name>.eml
    bool readWhenStarted = false;  // `bytes` is read from `path` when the scan starts this input
    // Ours: what earlier runs did with this input before they finished it (--skip-done): a send a
    // peer already took is not made again. Borrowed; null: nothing is known.
    const DoneLog* earlierRuns = nullptr;
};

// Where one message ended. Every input ends in exactly one of these.
enum class Fate {
    Delivered,   // normal delivery took it (a refused recipient's copy is held, see `delivery`)
    Consumed,    // an action took it out of delivery and succeeded (deleted, quarantined, ...)
    Held,        // kept in the hold queue with `reason`
    Written,     // --out only: written there, not delivered
    Returned,    // the MTA delivers it: `message` and the envelope in the outcome are what to deliver
    Unplaced,    // neither delivered nor held: the input is all there is; the caller must retry
    BadRequest,  // the request does not fit this message (a --mark it lacks); nothing was done
    Skipped,     // the done log says an earlier run finished it
    NotStarted,  // the run was stopped before this input
    Kept,        // a queued message that could not go (HoldPolicy): it stays in its queue
};
const char* fateName(Fate fate);

struct PartSummary {
    std::string path, contentType, charset, fileName;
    bool hasFileName = false;
    size_t size = 0;
};

// Everything a front end needs to report one message; no I/O is left to do with it.
struct MessageOutcome {
    std::string input;
    std::string digest;
    std::string queueId;
    std::string output;  // the --out file, when written ("-": standard output)
    Fate fate = Fate::Unplaced;
    std::string reason;     // why held, unplaced or refused; what an earlier run did when skipped
    bool temporary = false; // the failure behind `reason` may pass if tried again
    // Set when the message is beyond a limit (the limit's setting key, as in LimitBreach): it will
    // never pass, so the failure is permanent and each front end answers it as its limit answer.
    std::string limit;
    bool consumed = false;
    bool allSucceeded = true;
    std::vector<ActionOutcome> actions;
    std::vector<AdapterCallRecord> adapter;
    std::vector<SnmpTrapRecord> traps;
    std::vector<std::pair<unsigned, std::string>> tokens;
    GatewayLog::Lines log;
    std::vector<PartSummary> parts;
    Delivery delivery;  // normal delivery, when tried
    // Recipients a peer refused on the message's own way out (normal delivery, or the readdress
    // or handoff that took it): their copy waits in retry or hold, and not all went well.
    std::vector<RecipientOutcome> refused;
    // For the summary line: the envelope, the Message-ID and where the message went.
    Envelope envelope;
    std::string messageId, place;
    // The rules of the settings file whose conditions held, in the order they ran.
    std::vector<std::string> rulesRun;
    std::vector<std::string> found;  // what the rules' attachment conditions found (WalkResult)
    // Held for want of a virus verdict (the milter answers it as [scanner] on_failure says).
    bool scannerFailed = false;
    // Rules on viruses passed over without a verdict ([scanner] pass_unscanned).
    std::vector<std::string> unscanned;
    // Fate::Returned only: the message as the actions left it, and its envelope recipients.
    std::string message;
    std::vector<std::string> finalRecipients;
};

class LiveNamedObjects;

struct HostServices {
    const SpoolConfig& spool;
    const NamedObjMgrForScanner& namedObjects;
    KOLM::LogMsg* log = nullptr;  // the outcome line of each message; null: none
    // When set, each message takes the set current when it starts from here (and keeps it to its
    // end) instead of `namedObjects`.
    const LiveNamedObjects* live = nullptr;
    // The limits every message is checked against before it is parsed; null: the built-in ones.
    const OvMsgMimeLimits* limits = nullptr;
    // Every spool file step of the messages and queue operations goes through this; it must
    // outlive them. A test hands in one that fails a chosen step.
    FileEnv& files = FileEnv::system();
    // How far attached archives are read for the rules; null: the built-in limits.
    const ArchiveLimits* archiveLimits = nullptr;
    // The virus scanner the rules' "virus" conditions ask; null: none.
    const ScannerSettings* scanner = nullptr;
};

// Parses one input, runs the rule, and decides and carries out its fate: delivered, consumed,
// held or (only when even the hold queue refuses it) unplaced. Its spool files appear together
// when the outcome is final (SpoolTransaction). Nothing thrown while handling the message leaves
// this function: the message is then held as received, with what was thrown as the reason.
MessageOutcome processMessage(const ScanRequest& request, const ScanInput& input, const HostServices& host);

// How a batch finishes its messages: their files become durable together with other messages'.
struct GroupedFinish {
    CommitGroup& group;
    // The report file of an outcome: false when it gets none. Staged with the message's files,
    // so a report never tells of a commit that did not happen.
    std::function<bool(const MessageOutcome&, std::string& path, std::string& content)> report;
    // Takes the settled outcome, once, on the thread that flushed the group.
    std::function<void(MessageOutcome&&)> done;
};

// processMessage for a batch: the same steps, but the outcome is settled, logged and handed to
// `finish.done` only after `finish.group` has made the message's files durable.
void processMessage(const ScanRequest& request, const ScanInput& input, const HostServices& host,
                    const GroupedFinish& finish);

}  // namespace gw
