/*
 * Turns TYPE[:SETTING] strings into constructed actions and runs them on one message, recording
 * each action's result and the consumed flag they share.
 */
#include "RuleRunner.h"

#include "ActionFactory.h"

namespace gw {

bool parseActionSpec(const std::string& text, ActionSpec& out, std::string& error) {
    // The text is split at the first colon only, so "X:a:b" gives type X and setting "a:b";
    // without a colon the setting is empty.
    size_t colon = text.find(':');
    std::string type = text.substr(0, colon);
    if (!parseActionType(type, out.type)) {
        error = "unknown action type '" + type + "'";
        return false;
    }
    out.setting = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    return true;
}

bool buildRule(const std::vector<ActionSpec>& specs, Rule& rule, std::string& error) {
    // Actions are built into a local vector so that a rejected action leaves rule unchanged; the
    // error numbers actions from 1.
    Rule built;
    for (size_t i = 0; i < specs.size(); ++i) {
        std::unique_ptr<KolmAction> action = makeAction(specs[i].type);
        const std::string& setting = specs[i].setting;
        if (!action || !action->construct(setting.c_str(), static_cast<unsigned>(setting.size()))) {
            error = "action " + std::to_string(i + 1) + " (" + actionTypeName(specs[i].type) + "): setting '" +
                    setting + "' was not accepted";
            return false;
        }
        built.push_back(std::move(action));
    }
    rule = std::move(built);
    return true;
}

RuleOutcome runRule(Rule& rule, const std::vector<ActionSpec>& specs, OvMsgMailMessage* msg,
                    const OvMsgMailMessage* original, KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                    const NamedObjMgrForScanner& namedObjects) {
    RuleOutcome outcome;
    for (auto& action : rule) action->fillInTokenMap(tokens, namedObjects);
    // One flag passes by reference through every action, so each action sees whether an earlier
    // one consumed the message, and each outcome records the flag as it stood after that action.
    bool consumed = false;
    for (size_t i = 0; i < rule.size(); ++i) {
        KolmAction& action = *rule[i];
        bool ok = action.takeAction(msg, original, consumed, tokens, adapter, namedObjects);
        outcome.actions.push_back({action.getType(), i < specs.size() ? specs[i].setting : std::string(), ok, consumed});
        // A failed action does not stop the later ones; it only clears allSucceeded.
        outcome.allSucceeded = outcome.allSucceeded && ok;
    }
    outcome.consumed = consumed;
    return outcome;
}

}  // namespace gw
