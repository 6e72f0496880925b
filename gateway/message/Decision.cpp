// The decision for one message (Decision.h): the envelope first, then the request's marks, then
// the rules; what the rules' actions did decides the rest.
#include "Decision.h"

#include "EnvelopeAddress.h"
#include "MatchTokens.h"
#include "OvMsg.h"
#include "TokenIds.h"
#include "msgu.h"

namespace gw {
namespace {

// Marked parts reach the actions as "index address;..." in the marked-entity tokens.
bool applyMarks(const std::vector<std::string>& marks, OvMsgMailMessage* msg, KOLM::TokenMap<ScanToken>& tokens,
                std::string& error) {
    if (marks.empty()) return true;
    std::vector<OvMsgPartInfo> parts = OvMsg_ListParts(msg);
    std::string list;
    unsigned index = 0;
    for (const auto& mark : marks) {
        OvMsgEntity* entity = nullptr;
        for (const auto& p : parts) {
            if (p.path == mark) entity = p.entity;
        }
        if (entity == nullptr) {
            error = "no part '" + mark + "' in the message";
            return false;
        }
        if (!list.empty()) list.push_back(';');
        list += markedEntityItem(++index, entity);
    }
    // The scanner lists marked entities under 1 instead of 0 when it sets 11.
    const char* useAlternate = tokens.GetToken(kTokenUseAlternateMarks);
    bool alternate = useAlternate != nullptr && useAlternate[0] == '1';
    tokens.AddReplaceToken(alternate ? kTokenMarkedEntitiesAlternate : kTokenMarkedEntities, list.c_str());
    tokens.AddReplaceToken(kTokenMarkedEntitiesForFeedback, list.c_str());
    return true;
}

// Where the actions that took the message put it, from their successful calls.
std::string consumedPlace(const std::vector<AdapterCallRecord>& calls) {
    std::string place;
    for (const auto& c : calls) {
        if (c.result == 0 && !c.takenTo.empty()) place += (place.empty() ? "" : ", ") + c.takenTo;
    }
    return place;
}

}  // namespace

Decision decide(const MessageUnderRules& message, RuleWalk& walk, KOLM::TokenMap<ScanToken>& tokens,
                SpoolAdapter& adapter, const NamedObjMgrForScanner& namedObjects) {
    OvMsgMailMessage* msg = message.msg;
    // An address that could not go into an SMTP command unchanged: the rules are not run on a
    // message that could only be delivered wrongly.
    const Envelope envelope = envelopeOf(msg);
    std::string bad = message.envelopeFault.empty() ? envelope.check() : message.envelopeFault;
    if (!bad.empty()) {
        Decision d;
        d.kind = Decision::Kind::Hold;
        d.hold.envelope = envelope.usable();
        d.hold.reason = "envelope refused: " + bad;
        // An envelope left empty would make the hold take the message's own, bad one.
        if (d.hold.envelope.empty()) d.hold.envelope.recipients.push_back("postmaster");
        return d;
    }

    for (const auto& t : message.presetTokens) tokens.AddReplaceToken(t.first, t.second.c_str());
    std::string error;
    if (!applyMarks(message.marks, msg, tokens, error)) {
        Decision d;
        d.kind = Decision::Kind::BadRequest;
        d.reason = error;
        return d;
    }

    // A message the actions send "to be scanned" passes the same rules once more; what that
    // rescan sends on is not scanned again: no loop, whatever the rules.
    int depth = 0;
    adapter.setRescan([&](OvMsgMailMessage* outgoing, std::string& why) {
        if (depth > 0) return true;
        ++depth;
        const WalkResult r = walk.rescan(outgoing, adapter, namedObjects, message.session);
        --depth;
        if (r.mustHold) why = r.holdReason;
        return r.allSucceeded;
    });
    Decision d;
    d.ruled = true;
    d.rules = walk.run(msg, message.original, tokens, adapter, namedObjects, message.session, message.size);
    adapter.setRescan(nullptr);

    if (!adapter.unkept().empty()) {
        d.kind = Decision::Kind::Unfinished;
        d.reason = adapter.unkept().front();
    } else if (d.rules.mustHold) {
        d.kind = Decision::Kind::Hold;
        d.hold.reason = d.rules.holdReason;
        d.hold.temporary = d.rules.holdTemporary;
        // A part the scanner will never take is beyond a limit, answered as one.
        d.limit = d.rules.holdLimit;
        // The rules were not done: what is held is the message as it came, to be scanned again.
        if (d.rules.scannerFailed) {
            d.hold.unscanned = true;
            d.asReceived = true;
            d.hold.envelope = envelope;
        }
    } else if (d.rules.consumed) {
        d.kind = Decision::Kind::Consumed;
        const std::string queueId = msg->queueId() ? msg->queueId() : "";
        d.place = consumedPlace(adapter.calls());
        // A readdress or handoff the peer took for only some recipients: the others' copy waits
        // in retry or hold (the adapter kept it), and this is said as normal delivery says it.
        for (const auto& c : adapter.calls()) {
            if (c.result != 0 || c.refused.empty() || !c.carriesMessage || c.queueId != queueId) continue;
            d.refused.insert(d.refused.end(), c.refused.begin(), c.refused.end());
            d.reason += (d.reason.empty() ? "" : "; ") + c.reason;
        }
    } else {
        d.kind = Decision::Kind::Deliver;
    }
    // The envelope as the rules left it (readdress changes it).
    d.envelope = envelopeOf(msg);
    return d;
}

}  // namespace gw
