// One message, one path: the bytes are checked and parsed, the rules decide where the message
// goes (Decision.h), and the front end's finisher carries that out (Finisher.h). The message's
// spool files appear together, with its done-log line, when the outcome is final.
#include "MessageProcessor.h"

#include <exception>
#include <memory>
#include <set>

#include "AddressList.h"
#include "CommitGroup.h"
#include "Decision.h"
#include "EnvelopeAddress.h"
#include "HeaderBlock.h"
#include "LiveNamedObjects.h"
#include "MessageLimits.h"
#include "OvMsg.h"
#include "RuleWalk.h"
#include "SafeText.h"
#include "SpoolFiles.h"
#include "TokenFiller.h"
#include "msgu.h"

namespace gw {
namespace {

struct MessageDeleter {
    void operator()(OvMsgMailMessage* m) const { OvMsg_DeleteMailMessage(m); }
};
using MessagePtr = std::unique_ptr<OvMsgMailMessage, MessageDeleter>;

// The envelope a local submission would have, read off the header: the first mailbox of From
// and every mailbox of To and Cc. What cannot be read is a fault, never a guess: a From that
// names nobody must not become the null sender, and a recipient list with a piece that is not
// an address must not go out to the others alone.
std::string takeEnvelopeFromHeader(const ScanRequest& request, OvMsgMailMessage* msg) {
    OvMsgEntity* root = msg->rootEntity();
    if (root == nullptr || msg->sessionInfo() == nullptr) return std::string();
    std::string fault;
    if (request.envelope.sender.empty()) {
        bool found = false;
        mailaddr::AddressList from = mailaddr::fieldAddresses(root, "From", &found);
        if (!found) {
            fault = "no From field to take the envelope sender from";
        } else if (from.mailboxes.empty()) {
            std::string value = mailaddr::rawFieldValue(root->findHeader("From", 1));
            value.erase(0, value.find_first_not_of(" \t"));
            fault = "From has no usable address: '" + visible(value) + "'";
        } else {
            msg->sessionInfo()->setSender(from.mailboxes.front().address.c_str());
        }
    }
    // The recipients are taken even when the sender could not be, so that a held copy names them.
    if (request.envelope.recipients.empty()) {
        mailaddr::AddressList to = headerRecipients(root);
        if (!to.complete()) {
            if (fault.empty()) fault = "To or Cc holds text that is not an address: '" + visible(to.unreadable) + "'";
        } else if (!to.mailboxes.empty()) {
            msgu::setRcpt(msg, to.joined(';').c_str(), false);
        }
    }
    return fault;
}

// The input outlives every message made from it here, so the message reads the input's bytes
// where they lie: a large message is not held twice. `envelopeFault` (when not null) receives
// why an envelope that had to come from the header could not.
MessagePtr parse(const std::string& bytes, const ScanRequest& request, std::string& error,
                 std::string* envelopeFault = nullptr) {
    int code = 0;
    MessagePtr msg(OvMsg_ParseMailMessageInPlace(bytes.data(), bytes.size(), request.envelope.sender.c_str(),
                                                 request.envelope.recipients, &code));
    if (!msg) {
        error = std::string("cannot parse message: ") + OVMSGERR::I2A(code);
        return nullptr;
    }
    // Without an envelope on the command line, the header gives one, as a local submission would.
    if (request.envelopeFromHeaders) {
        std::string fault = takeEnvelopeFromHeader(request, msg.get());
        if (envelopeFault != nullptr) *envelopeFault = fault;
    }
    return msg;
}

std::vector<PartSummary> partSummaries(const OvMsgMailMessage* msg) {
    std::vector<PartSummary> out;
    for (const auto& p : OvMsg_ListParts(msg)) {
        out.push_back({p.path, p.contentType, p.charset, p.fileName, p.hasFileName, p.size});
    }
    return out;
}

const Finisher& finisherOf(const ScanRequest& request) {
    static const SpoolFinisher spool;
    return request.finisher ? *request.finisher : spool;
}

// Bytes that never became a trustworthy message object are held as received, under the
// envelope the request gave (what of it is fit for a sidecar).
Decision holdAsReceived(const ScanRequest& request, std::string reason) {
    Decision d = Decision::holdFor(std::move(reason));
    d.asReceived = true;
    d.hold.envelope = request.envelope.usable();
    return d;
}

// The one place a decision becomes an outcome, through the front end's finisher.
void carryOut(const Decision& d, const Finisher& finisher, Handling& h, MessageOutcome& out) {
    if (d.asReceived) h.msg = nullptr;
    // Held as it came: no copy of what the rules made of it goes anywhere.
    if (d.ruled && !d.asReceived && !finisher.afterRules(h, out)) return;
    switch (d.kind) {
        case Decision::Kind::BadRequest:
            out.fate = Fate::BadRequest;
            out.reason = d.reason;
            return;
        case Decision::Kind::Unfinished:
            out.fate = Fate::Unplaced;
            out.reason = d.reason;
            return;
        case Decision::Kind::Hold:
            out.limit = d.limit;
            finisher.hold(h, d.hold, out);
            return;
        case Decision::Kind::Consumed:
            out.fate = Fate::Consumed;
            out.place = d.place;
            out.refused = d.refused;
            out.reason = d.reason;
            if (!out.refused.empty()) out.allSucceeded = false;
            return;
        case Decision::Kind::Deliver:
            finisher.deliver(h, out);
            // A refused recipient's copy that delivery could not keep: the message is not finished.
            if (!h.adapter->unkept().empty() && out.fate != Fate::Unplaced) {
                out.fate = Fate::Unplaced;
                out.reason = h.adapter->unkept().front();
            }
            return;
    }
}

// The checks every input passes before a message object is made of it; a decision when one fails.
bool refusedBeforeParsing(const ScanRequest& request, const ScanInput& input, const HostServices& host,
                          Decision& d) {
    if (request.holdWithoutHeader && !startsWithHeaderBlock(input.bytes)) {
        d = holdAsReceived(request, input.bytes.empty() ? "not a message: empty"
                                                        : "not a message: it does not begin with a header field");
        return true;
    }
    // Before any tree is built: a message of a million tiny parts would cost gigabytes to parse.
    LimitBreach breach = checkMessageLimits(input.bytes, host.limits ? *host.limits : OvMsgMimeLimits());
    if (breach) {
        d = holdAsReceived(request, breach.reason());
        d.limit = breach.setting;
        return true;
    }
    return false;
}

// What the sidecars of a queued message record of where it came from.
MessageOrigin originOf(const ScanRequest& request) { return {request.mtaQueueId, request.session.clientAddress}; }

void runMessage(const ScanRequest& request, const ScanInput& input, const HostServices& host,
                SpoolTransaction& transaction, MessageOutcome& out) {
    const Finisher& finisher = finisherOf(request);
    Handling handling{input, host.spool, transaction};
    handling.origin = originOf(request);
    RuleWalk walk;
    std::string error;
    if (!walk.build(request.rules.get(), request.actions, request.ruleId, error)) {
        out.fate = Fate::BadRequest;
        out.reason = error;
        return;
    }
    if (host.archiveLimits != nullptr) walk.setArchiveLimits(*host.archiveLimits);
    if (host.scanner != nullptr) walk.setScanner(*host.scanner);
    Decision early;
    if (refusedBeforeParsing(request, input, host, early)) {
        carryOut(early, finisher, handling, out);
        return;
    }
    MessageUnderRules message;
    MessagePtr msg = parse(input.bytes, request, error, &message.envelopeFault);
    if (!msg) {
        carryOut(holdAsReceived(request, error), finisher, handling, out);
        return;
    }
    message.msg = msg.get();
    out.queueId = msg->queueId() ? msg->queueId() : "";

    KOLM::TokenMap<ScanToken> tokens;
    // A settings file without rules passes every message unchanged: no rule, no id.
    fillHostTokens(msg.get(), walk.firstId(), input.bytes.size(), tokens);
    SpoolAdapter adapter(host.spool, tokens, transaction);
    adapter.setInputName(input.path);
    adapter.setOrigin(handling.origin);
    adapter.setSendLog(out.digest, input.earlierRuns);
    handling.adapter = &adapter;
    handling.msg = msg.get();
    out.envelope = envelopeOf(msg.get());
    std::string buffer;
    const char* messageId = msg->rootEntity() ? msgu::getHeader(msg->rootEntity(), "Message-ID", buffer) : nullptr;
    out.messageId = messageId ? messageId : "";

    MessagePtr original = walk.needsOriginal() ? parse(input.bytes, request, error) : nullptr;
    message.original = original.get();
    message.presetTokens = request.presetTokens;
    message.marks = request.marks;
    message.session = sessionFacts(request.session);
    message.size = input.bytes.size();
    {
        GatewayLog::Capture capture(&out.log);
        SnmpTrapCapture traps(&out.traps);
        Decision d = decide(message, walk, tokens, adapter, host.namedObjects);
        if (d.ruled) {
            out.rulesRun = d.rules.rulesRun;
            out.found = d.rules.found;
            out.unscanned = d.rules.unscanned;
            out.scannerFailed = d.rules.scannerFailed;
            out.consumed = d.rules.consumed;
            out.allSucceeded = d.rules.allSucceeded;
            out.actions = d.rules.actions;
            // The envelope as the rules left it (readdress changes it) is the one the summary shows.
            out.envelope = d.envelope;
        }
        carryOut(d, finisher, handling, out);
        if (d.ruled) {
            out.adapter = adapter.calls();
            for (const auto& t : tokens.all()) out.tokens.emplace_back(t.first, t.second);
        }
    }
    out.parts = partSummaries(msg.get());
}

bool isFinal(Fate fate) {
    return fate == Fate::Delivered || fate == Fate::Consumed || fate == Fate::Held || fate == Fate::Written ||
           fate == Fate::Returned;
}

std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// The one summary line of a message: where it came from, its envelope and where it went.
void logOutcome(const HostServices& host, const MessageOutcome& out, const std::string& mtaQueueId,
                const SmtpSession& session) {
    if (host.log == nullptr) return;
    std::string rcpts;
    for (const auto& r : out.envelope.recipients) rcpts += (rcpts.empty() ? "" : ",") + r;
    std::string line = "input=" + visible(out.input);
    if (!mtaQueueId.empty()) line += " mta_id=" + visible(mtaQueueId);
    if (!session.clientAddress.empty()) line += " client=" + session.clientAddress;
    if (!session.clientHelo.empty()) line += " helo=" + visible(session.clientHelo);
    if (!session.saslUsername.empty()) line += " sasl_username=" + visible(session.saslUsername);
    if (!session.daemonName.empty()) line += " daemon=" + visible(session.daemonName);
    if (!out.envelope.empty()) {
        line += " from=<" + visible(out.envelope.sender) + "> to=<" + visible(rcpts) + ">";
    }
    if (!out.messageId.empty()) line += " message-id=" + visible(trimmed(out.messageId));
    if (!out.rulesRun.empty()) {
        std::string rules;
        for (const auto& r : out.rulesRun) rules += (rules.empty() ? "" : ",") + visible(r);
        line += " rules=" + rules;
    }
    if (!out.found.empty()) {
        std::string found;
        for (const auto& f : out.found) found += (found.empty() ? "" : "; ") + visible(f);
        line += " found=" + found;
    }
    if (!out.unscanned.empty()) {
        std::string unscanned;
        for (const auto& u : out.unscanned) unscanned += (unscanned.empty() ? "" : "; ") + visible(u);
        line += " unscanned=" + unscanned;
    }
    line += std::string(" fate=") + fateName(out.fate);
    if (!out.place.empty()) line += " place=" + visible(out.place);
    if (!out.reason.empty()) line += " reason=" + visible(out.reason);
    int level = out.fate == Fate::Delivered || out.fate == Fate::Consumed || out.fate == Fate::Written ||
                        out.fate == Fate::Returned
                    ? 2
                    : 1;
    // A message that passed its virus rules unscanned is one an administrator must see.
    if (!out.unscanned.empty()) level = 1;
    if (host.log->level >= level) host.log->log(level, "%s", line.c_str());
}

}  // namespace

const char* fateName(Fate fate) {
    switch (fate) {
        case Fate::Delivered: return "delivered";
        case Fate::Consumed: return "consumed";
        case Fate::Held: return "held";
        case Fate::Written: return "written";
        case Fate::Returned: return "returned";
        case Fate::Unplaced: return "unplaced";
        case Fate::BadRequest: return "bad-request";
        case Fate::Skipped: return "skipped";
        case Fate::NotStarted: return "not-started";
        case Fate::Kept: return "kept";
    }
    return "unknown";
}

namespace {

// Runs the message up to its commit: `out` is its outcome as it stands once `transaction` is
// committed (when the fate is final) or aborted (when it is not).
void prepareMessage(const ScanRequest& request, const ScanInput& input, const HostServices& given,
                    SpoolTransaction& transaction, MessageOutcome& out) {
    // A reload while the message runs must not change the objects under it: it keeps this set.
    std::shared_ptr<const NamedObjMgrForScanner> pinned = given.live ? given.live->current() : nullptr;
    const HostServices host{given.spool, pinned ? *pinned : given.namedObjects, given.log, nullptr, given.limits,
                            given.files, given.archiveLimits, given.scanner};
    out.input = input.path;
    out.digest = inputDigest(input.bytes);
    transaction.setInputDigest(out.digest);
    try {
        runMessage(request, input, host, transaction, out);
    } catch (...) {
        // Nothing thrown while handling the message leaves here: it is held as received.
        Handling handling{input, host.spool, transaction};
        handling.origin = originOf(request);
        carryOut(holdAsReceived(request, "handling the message threw: " + currentExceptionText()), finisherOf(request),
                 handling, out);
    }
    if (isFinal(out.fate)) {
        for (const auto& f : input.queueFiles) transaction.removeOnCommit(f);
    }
}

DoneRecord doneRecordOf(const MessageOutcome& out) {
    return {out.digest, out.queueId, out.input, fateName(out.fate), {}};
}

// What the commit did to the outcome.
void settleOutcome(MessageOutcome& out, int rc, bool committed, const std::string& error) {
    if (rc != 0 && !committed) {
        // Not even the done-log line was written: nothing of the message is visible.
        out.fate = Fate::Unplaced;
        out.reason = error;
    } else if (!error.empty()) {
        out.reason += (out.reason.empty() ? "" : "; ") + error;
    }
}

void outOfResources(MessageOutcome& out) {
    // Only allocation failure gets here; the input stays the one copy.
    out.fate = Fate::Unplaced;
    out.reason = "out of resources: " + currentExceptionText();
}

// The report of a settled outcome, written at once (a grouped commit failed, or there was none).
void writeReportNow(const GroupedFinish& finish, MessageOutcome& out) {
    std::string path, content;
    if (finish.report && finish.report(out, path, content) && !writeFileAtomically(path, content).ok()) {
        out.reason += (out.reason.empty() ? "" : "; ") + ("cannot write '" + path + "'");
        out.fate = Fate::Unplaced;
    }
}

}  // namespace

MessageOutcome processMessage(const ScanRequest& request, const ScanInput& input, const HostServices& host) {
    MessageOutcome out;
    // Every line logged for this message starts with its queue id, once it has one.
    GatewayLog::MessageScope scope(out.queueId);
    try {
        SpoolTransaction transaction(host.spool.doneLog(), Durability::Immediate, host.files);
        prepareMessage(request, input, host, transaction, out);
        if (isFinal(out.fate)) {
            Status committed = transaction.commit(doneRecordOf(out));
            settleOutcome(out, !committed.ok(), transaction.committed(), committed.text());
        } else {
            transaction.abort();
        }
    } catch (...) {
        outOfResources(out);
    }
    logOutcome(host, out, request.mtaQueueId, request.session);
    return out;
}

void processMessage(const ScanRequest& request, const ScanInput& input, const HostServices& host,
                    const GroupedFinish& finish) {
    auto out = std::make_shared<MessageOutcome>();
    GatewayLog::MessageScope scope(out->queueId);
    std::string mtaQueueId = request.mtaQueueId;
    SmtpSession session = request.session;
    // Once the group has committed the message (or failed to): the outcome is final, then said.
    auto settle = [out, host, mtaQueueId, session, finish](int rc, bool committed, const std::string& error,
                                                           const std::string& reportError) {
        GatewayLog::MessageScope scope(out->queueId);
        settleOutcome(*out, rc, committed, error);
        if (rc != 0) {
            writeReportNow(finish, *out);  // the staged report told of a commit that did not happen
        } else if (!reportError.empty()) {
            out->reason += (out->reason.empty() ? "" : "; ") + reportError;
            out->fate = Fate::Unplaced;
        }
        logOutcome(host, *out, mtaQueueId, session);
        finish.done(std::move(*out));
    };
    std::unique_ptr<SpoolTransaction> transaction;
    try {
        transaction = std::make_unique<SpoolTransaction>(host.spool.doneLog(), Durability::Grouped, host.files);
        prepareMessage(request, input, host, *transaction, *out);
    } catch (...) {
        if (transaction) transaction->abort();
        outOfResources(*out);
        settle(0, false, std::string(), std::string());
        return;
    }
    if (!isFinal(out->fate)) {
        // Nothing to commit; the caller's copy, if one was written, is the caller's.
        std::set<std::string> dirs;
        if (transaction->syncWrites().ok() && transaction->publishOutputs(dirs).ok()) {
            (void)syncDirectories(dirs, host.files);
        }
        transaction->abort();
        writeReportNow(finish, *out);
        settle(0, false, std::string(), std::string());
        return;
    }
    std::string reportError, path, content;
    if (finish.report && finish.report(*out, path, content) && !transaction->stageReport(path, content).ok()) {
        reportError = "cannot write '" + path + "'";
    }
    DoneRecord record = doneRecordOf(*out);
    finish.group.add(std::move(transaction), std::move(record),
                     [settle, reportError](const Status& status, bool committed) {
                         settle(!status.ok(), committed, status.text(), reportError);
                     });
}

}  // namespace gw
