#pragma once
#include <memory>
#include <string>
#include <vector>

#include "GatewayLog.h"
#include "KolmAction.h"
#include "NamedObjMgrForScanner.h"
#include "OvGwAdapter.h"
#include "TokenMap.h"

namespace gw {

// One action of a rule as the command line gives it: "TYPE[:SETTING]".
struct ActionSpec {
    KolmAction::ActionType type = KolmAction::ACTION_DELETE;
    std::string setting;
};
bool parseActionSpec(const std::string& text, ActionSpec& out, std::string& error);

using Rule = std::vector<std::unique_ptr<KolmAction>>;
// Default-constructs and loads every action; false with the first rejected action named.
bool buildRule(const std::vector<ActionSpec>& specs, Rule& rule, std::string& error);

// Actions whose job is to take the message out of normal delivery. When one of them fails, the
// message must not slip through to its recipients: the host holds it.
bool isConsumingAction(KolmAction::ActionType type);

struct ActionOutcome {
    KolmAction::ActionType type;
    std::string setting;
    bool result = false;
    bool msgConsumed = false;  // the flag as the action left it
    std::string thrown;        // what escaped the action, when something did
};

struct RuleOutcome {
    std::vector<ActionOutcome> actions;
    // Taken out of delivery by an action that succeeded at it. Sticky: a later action that clears
    // the flag it is handed does not bring a deleted or quarantined message back into delivery.
    bool consumed = false;
    bool allSucceeded = true;
    // A consuming action failed and no other action took the message: the host must hold it.
    bool mustHold = false;
    std::string holdReason;
};

// Runs a rule on one message as the scanner does: every action's tokens first, then every
// action in order. Nothing thrown by an action leaves this function: it counts as that action
// failing, with the text kept in `thrown`. A consuming action that fails (or an action that
// throws) ends the rule: the actions after it do not run, and `actions` lists only those that did.
RuleOutcome runRule(Rule& rule, const std::vector<ActionSpec>& specs, OvMsgMailMessage* msg,
                    const OvMsgMailMessage* original, KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                    const NamedObjMgrForScanner& namedObjects);

}  // namespace gw
