#pragma once
// Where one message must go, decided from the message, its envelope and the rules alone. The
// decision knows no front end: the scan, the queue and the milter each carry it out with their
// own finisher (Finisher.h), so what the rules decide is the same whoever asked.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "KolmTypes.h"
#include "NamedObjMgrForScanner.h"
#include "RuleWalk.h"
#include "SpoolAdapter.h"
#include "TokenMap.h"

namespace gw {

struct Decision {
    enum class Kind {
        Deliver,     // on to the envelope the rules left (`sender`, `recipients`)
        Consumed,    // an action took it out of delivery: `place` says where
        Hold,        // to be kept for a person: `hold` says why and under which envelope
        BadRequest,  // the request does not fit the message (`reason`); nothing is done
        Unfinished,  // a copy the actions made could not be kept: nothing of it may be committed
    };
    Kind kind = Kind::Deliver;
    std::string reason;  // BadRequest and Unfinished; Consumed: what a peer refused on its way
    // Hold: the reason, whether trying again may help, and the envelope the copy names (empty:
    // the message's own).
    HoldRequest hold;
    std::string limit;  // Hold: the setting of a limit the message is beyond, when that is why
    // The message bytes as received are all that is trusted (no message object could be made).
    bool asReceived = false;
    Envelope envelope;                      // Deliver: as the rules left it
    std::string place;                      // Consumed
    std::vector<RecipientOutcome> refused;  // Consumed: recipients a readdress or handoff did not reach
    bool ruled = false;                     // the rules ran (whatever they decided)
    WalkResult rules;

    static Decision holdFor(std::string reason) {
        Decision d;
        d.kind = Kind::Hold;
        d.hold.reason = std::move(reason);
        return d;
    }
};

// One parsed message and what the request adds to it.
struct MessageUnderRules {
    OvMsgMailMessage* msg = nullptr;
    // The message as it came in, for actions that need it beside the one they change; null
    // when no action does.
    const OvMsgMailMessage* original = nullptr;
    // Why the envelope the header had to give could not be read; empty: it could.
    std::string envelopeFault;
    std::vector<std::pair<ScanToken, std::string>> presetTokens;
    std::vector<std::string> marks;  // part paths to hand the actions as marked
    // What the front end knows of the SMTP session, for the rules' session conditions.
    SessionFacts session;
    std::optional<uint64_t> size;  // the message's size as received; empty: measured when asked
};

// Runs the rules on the message and says where it must go. The actions do what they do through
// `adapter` (their copies are staged in its transaction); nothing is delivered or held here.
// `tokens` holds the host's tokens of the message; the rules' tokens are added to it.
Decision decide(const MessageUnderRules& message, RuleWalk& walk, KOLM::TokenMap<ScanToken>& tokens,
                SpoolAdapter& adapter, const NamedObjMgrForScanner& namedObjects);

}  // namespace gw
