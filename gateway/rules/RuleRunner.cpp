#include "RuleRunner.h"

#include <exception>

#include "ActionFactory.h"
#include "SafeText.h"

namespace gw {

bool parseActionSpec(const std::string& text, ActionSpec& out, std::string& error) {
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

bool isConsumingAction(KolmAction::ActionType type) {
    switch (type) {
        case KolmAction::ACTION_DELETE:
        case KolmAction::ACTION_QUARANTINE:
        case KolmAction::ACTION_READDRESS:
        case KolmAction::ACTION_HANDOFF:
        case KolmAction::ACTION_POSTPONE:
            return true;
        default:
            return false;
    }
}

RuleOutcome runRule(Rule& rule, const std::vector<ActionSpec>& specs, OvMsgMailMessage* msg,
                    const OvMsgMailMessage* original, KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                    const NamedObjMgrForScanner& namedObjects) {
    RuleOutcome outcome;
    for (auto& action : rule) {
        try {
            action->fillInTokenMap(tokens, namedObjects);
        } catch (...) {
            outcome.allSucceeded = false;
            outcome.mustHold = true;
            outcome.holdReason = "filling the tokens of " + std::string(actionTypeName(action->getType())) +
                                 " threw: " + currentExceptionText();
            return outcome;
        }
    }
    std::string failedConsumer;
    for (size_t i = 0; i < rule.size(); ++i) {
        KolmAction& action = *rule[i];
        ActionOutcome a;
        a.type = action.getType();
        a.setting = i < specs.size() ? specs[i].setting : std::string();
        const bool wasConsumed = outcome.consumed;
        a.msgConsumed = wasConsumed;
        try {
            // The quarantine area is published for the whole rule before any action runs, so with
            // two quarantine actions it names the last one's area. Each quarantine publishes its
            // own again just before it runs: its stored copy records the area it went to, and a
            // later notification names the last quarantine that ran.
            if (a.type == KolmAction::ACTION_QUARANTINE) action.fillInTokenMap(tokens, namedObjects);
            a.result = action.takeAction(msg, original, a.msgConsumed, tokens, adapter, namedObjects);
        } catch (...) {
            a.result = false;
            a.thrown = currentExceptionText();
        }
        outcome.allSucceeded = outcome.allSucceeded && a.result;
        if (a.result && a.msgConsumed) outcome.consumed = true;
        if (!a.result && failedConsumer.empty() && (isConsumingAction(a.type) || a.msgConsumed)) {
            failedConsumer = std::string(actionTypeName(a.type)) + " (action " + std::to_string(i + 1) + ") failed" +
                             (a.thrown.empty() ? std::string() : ": " + a.thrown);
        }
        if (!a.result && !a.thrown.empty() && failedConsumer.empty()) {
            // The message may be half changed by an action that threw: it is not fit to deliver.
            failedConsumer = std::string(actionTypeName(a.type)) + " (action " + std::to_string(i + 1) + ") threw: " + a.thrown;
        }
        // The message did not get the fate this action was to give it (or is half changed): it is
        // held, or stays taken if an earlier action took it. A later action would act on that
        // fate as if it had happened: a notification would say "quarantined" of a message that
        // is not, once for every time the MTA tries again.
        const bool ends = !a.result && (isConsumingAction(a.type) || (a.msgConsumed && !wasConsumed) || !a.thrown.empty());
        outcome.actions.push_back(std::move(a));
        if (ends) break;
    }
    if (!failedConsumer.empty() && !outcome.consumed) {
        outcome.mustHold = true;
        outcome.holdReason = failedConsumer;
    }
    return outcome;
}

}  // namespace gw
