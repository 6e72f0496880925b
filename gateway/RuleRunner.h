#pragma once
#include <memory>
#include <string>
#include <vector>

#include "GatewayLog.h"
#include "KolmAction.h"
#include "NamedObjMgrForScanner.h"
#include "SpoolAdapter.h"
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

struct ActionOutcome {
    KolmAction::ActionType type;
    std::string setting;
    bool result = false;
    bool msgConsumed = false;
};

struct RuleOutcome {
    std::vector<ActionOutcome> actions;
    bool consumed = false;
    bool allSucceeded = true;
};

// Runs a rule on one message as the scanner does: every action's tokens first, then every
// action in order.
RuleOutcome runRule(Rule& rule, const std::vector<ActionSpec>& specs, OvMsgMailMessage* msg,
                    const OvMsgMailMessage* original, KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                    const NamedObjMgrForScanner& namedObjects);

}  // namespace gw
