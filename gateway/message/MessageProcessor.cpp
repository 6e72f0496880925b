// One message, one path: parse, tokens, the rule, then the one step that decides where the
// message goes. The decision prefers a duplicate to a loss: a message that an action took out of
// delivery but could not finish, or that delivery refused, goes to the hold queue; only when the
// hold queue refuses it too is the message "unplaced", and then nothing of it is committed, so
// the input is the one copy and the caller keeps it.
#include "MessageProcessor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <set>
#include <sstream>

#include "AddressList.h"
#include "CommitGroup.h"
#include "EnvelopeAddress.h"
#include "LiveNamedObjects.h"
#include "MessageLimits.h"
#include "OvMsg.h"
#include "SafeText.h"
#include "HeaderBlock.h"
#include "SpoolFiles.h"
#include "TokenFiller.h"
#include "TokenIds.h"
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
    // From an MTA the envelope is the one given, and an empty sender is the null sender.
    if (!request.mtaDelivers && request.sender.empty()) {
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
    if (request.recipients.empty()) {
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
    MessagePtr msg(OvMsg_ParseMailMessageInPlace(bytes.data(), bytes.size(), request.sender.c_str(),
                                                 request.recipients, &code));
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

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    return safeFileName(name);
}

// 0 or an errno value; the whole message or an error (a pipe reader that went away is one).
class StdoutSink : public OvMsgByteSink {
public:
    int put(const char* data, size_t size) override {
        return size == std::fwrite(data, 1, size, stdout) ? 0 : (errno ? errno : EIO);
    }
};

int writeStdout(const OvMsgMailMessage* msg) {
    StdoutSink sink;
    if (int rc = writtenMessage(msg)(sink)) return rc;
    return std::fflush(stdout) == 0 ? 0 : (errno ? errno : EIO);
}

// Marked parts reach the actions as "index address;..." in the marked-entity tokens.
bool applyMarks(const ScanRequest& request, OvMsgMailMessage* msg, KOLM::TokenMap<ScanToken>& tokens,
                std::string& error) {
    if (request.marks.empty()) return true;
    std::vector<OvMsgPartInfo> parts = OvMsg_ListParts(msg);
    std::string list;
    unsigned index = 0;
    for (const auto& mark : request.marks) {
        OvMsgEntity* entity = nullptr;
        for (const auto& p : parts) {
            if (p.path == mark) entity = p.entity;
        }
        if (entity == nullptr) {
            error = "no part '" + mark + "' in the message";
            return false;
        }
        char entry[64];
        snprintf(entry, sizeof entry, "%u %llx", ++index,
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(entity)));
        if (!list.empty()) list.push_back(';');
        list += entry;
    }
    // The scanner lists marked entities under 1 instead of 0 when it sets 11.
    const char* useAlternate = tokens.GetToken(kTokenUseAlternateMarks);
    bool alternate = useAlternate != nullptr && useAlternate[0] == '1';
    tokens.AddReplaceToken(alternate ? kTokenMarkedEntitiesAlternate : kTokenMarkedEntities, list.c_str());
    tokens.AddReplaceToken(kTokenMarkedEntitiesForFeedback, list.c_str());
    return true;
}

std::vector<PartSummary> partSummaries(const OvMsgMailMessage* msg) {
    std::vector<PartSummary> out;
    for (const auto& p : OvMsg_ListParts(msg)) {
        out.push_back({p.path, p.contentType, p.charset, p.fileName, p.hasFileName, p.size});
    }
    return out;
}

// The MTA keeps what would be held here (tempfail or its own hold queue): nothing of the
// message is committed, so the MTA's copy stays the one copy.
void leaveToMta(MessageOutcome& out, const std::string& reason, bool temporary) {
    out.fate = Fate::Unplaced;
    out.allSucceeded = false;
    out.reason = reason;
    out.temporary = temporary;
}

void setHeld(MessageOutcome& out, unsigned rc, const std::string& reason, const std::string& why,
             const std::string& path) {
    out.fate = rc == 0 ? Fate::Held : Fate::Unplaced;
    out.allSucceeded = false;
    out.reason = rc == 0 ? reason : reason + "; the hold queue refused it: " + why;
    if (rc == 0) out.place = path;
}

// A hold request carrying only the addresses of an envelope that are fit for a sidecar.
HoldRequest holdWithUsableEnvelope(const std::string& reason, const std::string& sender,
                                   const std::vector<std::string>& recipients) {
    HoldRequest hold;
    hold.reason = reason;
    std::string why;
    if (checkEnvelopeSender(sender, why)) hold.sender = sender;
    for (const auto& r : recipients) {
        if (checkEnvelopeRecipient(r, why)) hold.recipients.push_back(r);
    }
    return hold;
}

// Holds the bytes as received; used when no trustworthy message object exists.
void holdInput(const ScanRequest& request, const ScanInput& input, const HostServices& host,
               SpoolTransaction& transaction, MessageOutcome& out, const std::string& reason) {
    transaction.abort();
    if (request.mtaDelivers) {
        leaveToMta(out, reason, false);
        return;
    }
    if (!isQueueId(out.queueId)) out.queueId = newQueueId();
    HoldRequest hold = holdWithUsableEnvelope(reason, request.sender, request.recipients);
    std::string path;
    Status held = holdBytes(host.spool, transaction, bytesOf(input.bytes), out.queueId, hold, std::string(), &path);
    setHeld(out, !held.ok(), reason, held.text(), path);
}

void holdMessage(const ScanRequest& request, SpoolAdapter& adapter, OvMsgMailMessage* msg, const HoldRequest& hold,
                 MessageOutcome& out) {
    if (request.mtaDelivers) {
        leaveToMta(out, hold.reason, hold.temporary);
        return;
    }
    std::string path;
    Status held = adapter.hold(msg, hold, &path);
    setHeld(out, !held.ok(), hold.reason, held.text(), path);
}

// A send that took the message itself away (a readdress or a handoff), not a notification or
// feedback the actions made, nor a message sent on by a rescan.
bool sendsTheMessage(const AdapterCallRecord& call, const std::string& queueId) {
    return call.sends && (call.op == "resendMessage" || call.op == "handOff") && call.queueId == queueId;
}

// Where the actions that took the message put it: the places of their successful adapter calls.
std::string consumedPlace(const std::vector<AdapterCallRecord>& calls) {
    std::string place;
    for (const auto& c : calls) {
        if (c.result != 0) continue;
        std::string here;
        auto path = c.args.find("path");
        if (c.op == "deleteMessage") {
            here = "deleted";
        } else if (c.op == "handOff") {
            here = "handoff " + c.args.at("address") + ":" + c.args.at("port");
        } else if (path != c.args.end()) {
            here = path->second;  // quarantine, archive, deferred
        }
        if (!here.empty()) place += (place.empty() ? "" : ", ") + here;
    }
    return place;
}

// The one step that decides where the message goes once its rule has run.
void dispose(const ScanRequest& request, const ScanInput& input, OvMsgMailMessage* msg, const RuleOutcome& rule,
             SpoolAdapter& adapter, SpoolTransaction& transaction, MessageOutcome& out) {
    if (!request.outDir.empty()) {
        out.output = !input.output.empty() ? input.output : request.outDir + "/" + baseName(input.path) + ".eml";
        int rc =
            out.output == "-" ? writeStdout(msg) : transaction.stageOutput(out.output, writtenMessage(msg)).error();
        if (rc != 0) {
            // The caller asked for a copy it did not get.
            out.fate = Fate::Unplaced;
            out.reason = "cannot write '" + (out.output == "-" ? std::string("standard output") : out.output) +
                         "': " + std::strerror(rc);
            out.output.clear();
            return;
        }
    }
    if (rule.mustHold) {
        HoldRequest hold;
        hold.reason = rule.holdReason;
        holdMessage(request, adapter, msg, hold, out);
        return;
    }
    if (rule.consumed) {
        out.fate = Fate::Consumed;
        const std::string queueId = msg->queueId() ? msg->queueId() : "";
        out.place = consumedPlace(adapter.calls());
        // A readdress or handoff the peer took for only some recipients: the others' copy waits
        // in retry or hold (the adapter kept it), and this is said as normal delivery says it.
        for (const auto& c : adapter.calls()) {
            if (c.result != 0 || c.refused.empty() || !sendsTheMessage(c, queueId)) continue;
            out.refused.insert(out.refused.end(), c.refused.begin(), c.refused.end());
            out.reason += (out.reason.empty() ? "" : "; ") + c.reason;
        }
        if (!out.refused.empty()) out.allSucceeded = false;
        return;
    }
    if (!request.outDir.empty()) {
        out.fate = Fate::Written;
        out.place = out.output == "-" ? "standard output" : out.output;
        return;
    }
    if (envelopeRecipients(msg).empty()) {
        // Nobody to deliver to: kept for a person to look at, never left in the outbox.
        HoldRequest hold;
        hold.reason = "no recipient";
        holdMessage(request, adapter, msg, hold, out);
        return;
    }
    if (request.mtaDelivers) {
        if (OvMsg_WriteMailMessage(msg, out.message) != 0) {
            leaveToMta(out, "cannot write the changed message", false);
            return;
        }
        out.finalRecipients = envelopeRecipients(msg);
        out.fate = Fate::Returned;
        return;
    }
    out.delivery = adapter.deliver(msg);
    out.refused = out.delivery.refused;
    if (out.delivery.error == 0) {
        out.fate = Fate::Delivered;
        out.reason = out.delivery.reason;
        out.place = out.delivery.place;
        // Delivered, but not to everyone: the exit status must not say all went well.
        if (!out.delivery.refused.empty()) out.allSucceeded = false;
        return;
    }
    HoldRequest hold;
    hold.reason = "normal delivery failed: " + out.delivery.reason;
    hold.temporary = out.delivery.temporary;
    hold.refused = out.delivery.refused;
    holdMessage(request, adapter, msg, hold, out);
    out.temporary = hold.temporary;
}

// The actions a message sent "to be scanned" meets when it passes the rule again. A rule that the
// message's "X-kolm-reprocess-rules" lists has already acted on it: of that rule only the notify
// actions run, and they recognise a notification of their own by its mark and send nothing. So a
// rule that quarantines and notifies neither quarantines its own notification nor notifies about
// it, and a rule that has not acted on the message runs whole.
std::vector<ActionSpec> rescanActions(const std::vector<ActionSpec>& actions, OvMsgMailMessage* msg, unsigned ruleId) {
    std::string buffer;
    const char* rules = msgu::getHeader(msgu::getRootEntity(msg), "X-kolm-reprocess-rules", buffer);
    bool listed = false;
    if (rules != nullptr) {
        std::istringstream ids(rules);
        for (std::string id; ids >> id;) listed = listed || id == std::to_string(ruleId);
    }
    if (!listed) return actions;
    std::vector<ActionSpec> notifyOnly;
    for (const auto& a : actions) {
        if (a.type == KolmAction::ACTION_NOTIFY) notifyOnly.push_back(a);
    }
    return notifyOnly;
}

// One rule of the walk: the settings file's, or the one the command line gives.
struct WalkStep {
    std::string name;
    unsigned id = 1;
    const std::vector<ActionSpec>* specs = nullptr;
    const ConfiguredRule* conditions = nullptr;  // null: always runs
    bool stop = false;
    Rule built;
};

bool buildWalk(const ScanRequest& request, std::vector<WalkStep>& walk, std::string& error) {
    if (request.rules) {
        for (const auto& r : *request.rules) walk.push_back({r.name, r.id, &r.actions, &r, r.stop, {}});
    } else {
        walk.push_back({std::string(), request.ruleId, &request.actions, nullptr, false, {}});
    }
    for (auto& step : walk) {
        if (!buildRule(*step.specs, step.built, error)) {
            if (step.conditions != nullptr) error = "[rule " + step.name + "] " + error;
            return false;
        }
    }
    return true;
}

// Token 4 and 33 name the rule that runs; a rule's header tokens bring in what an earlier
// filter found (the first field of that name; an absent field leaves the token alone).
void setRuleTokens(const WalkStep& step, OvMsgMailMessage* msg, KOLM::TokenMap<ScanToken>& tokens) {
    tokens.AddReplaceToken(kTokenRuleId, std::to_string(step.id).c_str());
    if (step.conditions == nullptr) return;
    tokens.AddReplaceToken(kTokenRuleName, step.name.c_str());
    for (const auto& t : step.conditions->headerTokens) {
        std::vector<std::string> values = headerValues(msgu::getRootEntity(msg), t.second);
        if (!values.empty()) tokens.AddReplaceToken(t.first, values.front().c_str());
    }
}

void runMessage(const ScanRequest& request, const ScanInput& input, const HostServices& host,
                SpoolTransaction& transaction, MessageOutcome& out) {
    std::vector<WalkStep> walk;
    std::string error;
    if (!buildWalk(request, walk, error)) {
        out.fate = Fate::BadRequest;
        out.reason = error;
        return;
    }
    if (request.holdWithoutHeader && !startsWithHeaderBlock(input.bytes)) {
        holdInput(request, input, host, transaction, out,
                  input.bytes.empty() ? "not a message: empty" : "not a message: it does not begin with a header field");
        return;
    }
    // Before any tree is built: a message of a million tiny parts would cost gigabytes to parse.
    LimitBreach breach = checkMessageLimits(input.bytes, host.limits ? *host.limits : OvMsgMimeLimits());
    if (breach) {
        out.limit = breach.setting;
        holdInput(request, input, host, transaction, out, breach.reason());
        return;
    }
    std::string envelopeFault;
    MessagePtr msg = parse(input.bytes, request, error, &envelopeFault);
    if (!msg) {
        holdInput(request, input, host, transaction, out, error);
        return;
    }
    out.queueId = msg->queueId() ? msg->queueId() : "";

    KOLM::TokenMap<ScanToken> tokens;
    // A settings file without rules passes every message unchanged: no rule, no id.
    fillHostTokens(msg.get(), walk.empty() ? 0 : walk.front().id, input.bytes.size(), tokens);
    SpoolAdapter adapter(host.spool, tokens, transaction);
    adapter.setInputName(input.path);
    adapter.setSendLog(out.digest, input.earlierRuns);
    // An address taken from the message that could not go into an SMTP command unchanged: the
    // rule is not run on a message that could only be delivered wrongly.
    const std::string sender = envelopeSender(msg.get());
    const std::vector<std::string> recipients = envelopeRecipients(msg.get());
    out.sender = sender;
    out.recipients = recipients;
    std::string buffer;
    const char* messageId = msg->rootEntity() ? msgu::getHeader(msg->rootEntity(), "Message-ID", buffer) : nullptr;
    out.messageId = messageId ? messageId : "";
    std::string bad = envelopeFault.empty() ? checkEnvelope(sender, recipients) : envelopeFault;
    if (!bad.empty()) {
        HoldRequest hold = holdWithUsableEnvelope("envelope refused: " + bad, sender, recipients);
        // An envelope left empty would make the adapter take the message's own, bad one.
        if (hold.recipients.empty() && hold.sender.empty()) hold.recipients.push_back("postmaster");
        holdMessage(request, adapter, msg.get(), hold, out);
        out.parts = partSummaries(msg.get());
        return;
    }

    bool needOriginal = false;
    for (auto& step : walk) {
        for (auto& a : step.built) needOriginal = needOriginal || a->requiresOriginalMsg();
    }
    MessagePtr original = needOriginal ? parse(input.bytes, request, error) : nullptr;

    for (const auto& t : request.presetTokens) tokens.AddReplaceToken(t.first, t.second.c_str());
    if (!applyMarks(request, msg.get(), tokens, error)) {
        out.fate = Fate::BadRequest;
        out.reason = error;
        out.parts = partSummaries(msg.get());
        return;
    }

    RuleOutcome total;
    {
        GatewayLog::Capture capture(&out.log);
        // A message the actions send "to be scanned" passes the same rules once more, marked as such.
        int depth = 0;
        adapter.setRescan([&](OvMsgMailMessage* outgoing) {
            // What a rescanned message sends on is not scanned once more: no loop, whatever the rule.
            if (depth > 0) return true;
            ++depth;
            bool ok = true;
            const std::string outSender = envelopeSender(outgoing);
            const std::vector<std::string> outRecipients = envelopeRecipients(outgoing);
            for (const auto& step : walk) {
                if (step.conditions != nullptr &&
                    !ruleMatches(*step.conditions, outSender, outRecipients, msgu::getRootEntity(outgoing))) {
                    continue;
                }
                std::vector<ActionSpec> specs = rescanActions(*step.specs, outgoing, step.id);
                Rule again;
                std::string ignored;
                bool built = buildRule(specs, again, ignored);
                ok = ok && built;
                if (built && !again.empty()) {
                    KOLM::TokenMap<ScanToken> rescanTokens;
                    fillHostTokens(outgoing, step.id, 0, rescanTokens);
                    setRuleTokens(step, outgoing, rescanTokens);
                    rescanTokens.AddReplaceToken(kTokenRescanned, "yes");
                    RuleOutcome r = runRule(again, specs, outgoing, outgoing, rescanTokens, adapter, host.namedObjects);
                    ok = ok && r.allSucceeded;
                }
                if (step.stop) break;
            }
            --depth;
            return ok;
        });
        SnmpTrapCapture traps(&out.traps);
        // Every rule whose conditions hold runs on the same message and tokens, in order, until
        // one takes the message out of delivery, must have it held, or says stop.
        for (auto& step : walk) {
            if (step.conditions != nullptr &&
                !ruleMatches(*step.conditions, sender, recipients, msgu::getRootEntity(msg.get()))) {
                continue;
            }
            setRuleTokens(step, msg.get(), tokens);
            RuleOutcome r = runRule(step.built, *step.specs, msg.get(), original.get(), tokens, adapter,
                                    host.namedObjects);
            // The rules of the settings file are named; the command line's one rule is not.
            if (step.conditions != nullptr) out.rulesRun.push_back(step.name);
            total.actions.insert(total.actions.end(), r.actions.begin(), r.actions.end());
            total.consumed = total.consumed || r.consumed;
            total.allSucceeded = total.allSucceeded && r.allSucceeded;
            if (r.mustHold && !total.mustHold) {
                total.mustHold = true;
                total.holdReason = step.conditions != nullptr ? "rule " + step.name + ": " + r.holdReason
                                                              : r.holdReason;
            }
            if (total.consumed || total.mustHold || step.stop) break;
        }
        out.consumed = total.consumed;
        out.allSucceeded = total.allSucceeded;
        out.actions = total.actions;

        // The envelope as the rule left it (readdress changes it) is the one the summary shows.
        out.sender = envelopeSender(msg.get());
        out.recipients = envelopeRecipients(msg.get());
        dispose(request, input, msg.get(), total, adapter, transaction, out);
        if (!adapter.unkept().empty() && out.fate != Fate::Unplaced) {
            out.fate = Fate::Unplaced;
            out.reason = adapter.unkept().front();
        }
    }
    out.adapter = adapter.calls();
    for (const auto& t : tokens.all()) out.tokens.emplace_back(t.first, t.second);
    out.parts = partSummaries(msg.get());
}

bool isFinal(Fate fate) {
    return fate == Fate::Delivered || fate == Fate::Consumed || fate == Fate::Held || fate == Fate::Written ||
           fate == Fate::Returned;
}

bool keepsQueued(HoldPolicy policy, bool temporary) {
    return policy == HoldPolicy::KeepQueued || (policy == HoldPolicy::KeepTemporary && temporary);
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
    for (const auto& r : out.recipients) rcpts += (rcpts.empty() ? "" : ",") + r;
    std::string line = "input=" + visible(out.input);
    if (!mtaQueueId.empty()) line += " mta_id=" + visible(mtaQueueId);
    if (!session.clientAddress.empty()) line += " client=" + session.clientAddress;
    if (!session.clientHelo.empty()) line += " helo=" + visible(session.clientHelo);
    if (!session.saslUsername.empty()) line += " sasl_username=" + visible(session.saslUsername);
    if (!out.sender.empty() || !out.recipients.empty()) {
        line += " from=<" + visible(out.sender) + "> to=<" + visible(rcpts) + ">";
    }
    if (!out.messageId.empty()) line += " message-id=" + visible(trimmed(out.messageId));
    if (!out.rulesRun.empty()) {
        std::string rules;
        for (const auto& r : out.rulesRun) rules += (rules.empty() ? "" : ",") + visible(r);
        line += " rules=" + rules;
    }
    line += std::string(" fate=") + fateName(out.fate);
    if (!out.place.empty()) line += " place=" + visible(out.place);
    if (!out.reason.empty()) line += " reason=" + visible(out.reason);
    int level = out.fate == Fate::Delivered || out.fate == Fate::Consumed || out.fate == Fate::Written ||
                        out.fate == Fate::Returned
                    ? 2
                    : 1;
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
                            given.files};
    out.input = input.path;
    out.digest = inputDigest(input.bytes);
    transaction.setInputDigest(out.digest);
    try {
        runMessage(request, input, host, transaction, out);
    } catch (...) {
        holdInput(request, input, host, transaction, out, "handling the message threw: " + currentExceptionText());
    }
    if (out.fate == Fate::Held && keepsQueued(request.holdPolicy, out.temporary)) {
        out.fate = Fate::Kept;
        out.place.clear();  // the hold copy is not made: it stays where it was queued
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
