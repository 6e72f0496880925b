// The walk over the rules, shared by the main pass and the rescan (RuleWalk.h).
#include "RuleWalk.h"

#include <sstream>

#include "MatchTokens.h"
#include "ParsedMessageFacts.h"
#include "TokenFiller.h"
#include "TokenIds.h"
#include "msgu.h"

namespace gw {
namespace {

// Token 4 and 33 name the rule that runs; a rule's header tokens bring in what an earlier
// filter found (the first field of that name; an absent field leaves the token alone).
void setRuleTokens(const RuleStep& step, OvMsgMailMessage* msg, KOLM::TokenMap<ScanToken>& tokens) {
    tokens.AddReplaceToken(kTokenRuleId, std::to_string(step.id).c_str());
    if (step.conditions == nullptr) return;
    tokens.AddReplaceToken(kTokenRuleName, step.name.c_str());
    for (const auto& t : step.conditions->headerTokens) {
        std::vector<std::string> values = headerValues(msgu::getRootEntity(msg), t.second);
        if (!values.empty()) tokens.AddReplaceToken(t.first, values.front().c_str());
    }
}

// Whether the rule ran an action that may remove, replace or rewrite parts. The others change
// the header or the envelope, or send copies, and leave the parts read for the conditions as
// they were: reading and typing them again for every later rule would cost what reading them
// once does.
bool changedParts(const RuleOutcome& r) {
    for (const auto& a : r.actions) {
        switch (a.type) {
            case KolmAction::ACTION_TAG_SUBJECT:
            case KolmAction::ACTION_NOTIFY:
            case KolmAction::ACTION_BCC:
            case KolmAction::ACTION_READDRESS:
            case KolmAction::ACTION_ARCHIVE:
            case KolmAction::ACTION_QUARANTINE:
            case KolmAction::ACTION_DELETE:
            case KolmAction::ACTION_HANDOFF:
            case KolmAction::ACTION_POSTPONE:
            case KolmAction::ACTION_LUREWATCHER:
                break;
            default:
                return true;
        }
    }
    return false;
}

}  // namespace

bool RuleWalk::build(const RuleSet* rules, const std::vector<ActionSpec>& actions, unsigned ruleId,
                     std::string& error) {
    _steps.clear();
    if (rules != nullptr) {
        for (const auto& r : *rules) _steps.push_back({r.name, r.id, &r.actions, &r, r.stop, {}});
    } else {
        _steps.push_back({std::string(), ruleId, &actions, nullptr, false, {}});
    }
    const PartNeeds needs = rules != nullptr ? partNeeds(*rules) : PartNeeds();
    _inspection.detectTypes = needs.detectedTypes;
    _inspection.describeTypes = needs.descriptions;
    _inspection.openArchives = needs.archives;
    _inspection.scanParts = needs.virus;
    for (auto& step : _steps) {
        if (!buildRule(*step.specs, step.built, error)) {
            if (step.conditions != nullptr) error = "[rule " + step.name + "] " + error;
            return false;
        }
    }
    return true;
}

void RuleWalk::setScanner(const ScannerSettings& settings) {
    if (!settings.enabled()) return;
    _inspection.scanner = std::make_shared<const ClamdClient>(settings);
    _inspection.streamMaxLength = settings.streamMaxLength;
    _inspection.passUnscanned = settings.passUnscanned;
}

bool RuleWalk::needsOriginal() const {
    for (const auto& step : _steps) {
        for (const auto& a : step.built) {
            if (a->requiresOriginalMsg()) return true;
        }
    }
    return false;
}

template <typename RunStep>
WalkResult RuleWalk::walk(const ParsedMessageFacts& facts, Pass pass, RunStep runStep) {
    WalkResult total;
    for (auto& step : _steps) {
        ConditionResult match{Truth::Holds, {}, {}};
        // A rule whose conditions are unknown (a session value nobody told) does not run.
        if (step.conditions != nullptr) match = matchRule(*step.conditions, facts);
        // A rule that tests "virus" and met parts the scanner gave no verdict on must not read
        // them as clean, whether or not its conditions held without them.
        if (step.conditions != nullptr && step.conditions->conditions.partNeeds().virus &&
            (!facts.scanFailure().ok() || !facts.scanRefusal().empty())) {
            const bool failed = !facts.scanFailure().ok();
            const std::string why = failed ? "virus scan failed: " + facts.scanFailure().text()
                                           : "cannot be scanned for viruses: " + facts.scanRefusal();
            // Chosen by the administrator: the rule does not run, and the line says so. Not for
            // what is beyond the scanner's limit, which no retry will ever scan.
            if (_inspection.passUnscanned && failed) {
                total.unscanned.push_back("rule " + step.name + ": " + why);
                continue;
            }
            total.mustHold = true;
            total.holdTemporary = failed;
            total.scannerFailed = true;
            if (!failed) total.holdLimit = "stream_max_length";
            total.holdReason = "rule " + step.name + ": " + why;
            break;
        }
        if (!match.holds()) continue;
        const std::string found =
            match.candidates.empty() ? std::string() : foundText(match, (*facts.attachments())[match.candidates.front()]);
        RuleOutcome r = runStep(step, match);
        // What the actions did to the parts is seen by the next rule's attachment conditions,
        // and the parts the candidates point at may be gone.
        if (changedParts(r)) facts.forgetParts();
        // The rules of the settings file are named; the command line's one rule is not.
        if (step.conditions != nullptr) {
            total.rulesRun.push_back(step.name);
            if (!found.empty()) total.found.push_back("rule " + step.name + ": " + found);
        }
        total.actions.insert(total.actions.end(), r.actions.begin(), r.actions.end());
        total.consumed = total.consumed || r.consumed;
        total.allSucceeded = total.allSucceeded && r.allSucceeded;
        if (r.mustHold && !total.mustHold) {
            total.mustHold = true;
            total.holdReason = step.conditions != nullptr ? "rule " + step.name + ": " + r.holdReason : r.holdReason;
        }
        if (step.stop) break;
        if (pass == Pass::Main && (total.consumed || total.mustHold)) break;
    }
    return total;
}

WalkResult RuleWalk::run(OvMsgMailMessage* msg, const OvMsgMailMessage* original, KOLM::TokenMap<ScanToken>& tokens,
                         OvGwAdapter& adapter, const NamedObjMgrForScanner& namedObjects, const SessionFacts& session,
                         std::optional<uint64_t> receivedSize) {
    // The conditions see the envelope the message came with, not one an earlier rule changed.
    ParsedMessageFacts facts(msg, session, receivedSize, _inspection);
    MatchTokens matchTokens(tokens);
    return walk(facts, Pass::Main, [&](RuleStep& step, const ConditionResult& match) {
        matchTokens.apply(match, facts);
        setRuleTokens(step, msg, tokens);
        return runRule(step.built, *step.specs, msg, original, tokens, adapter, namedObjects);
    });
}

WalkResult RuleWalk::rescan(OvMsgMailMessage* msg, OvGwAdapter& adapter, const NamedObjMgrForScanner& namedObjects,
                            const SessionFacts& session) {
    ParsedMessageFacts facts(msg, session, std::nullopt, _inspection);
    // Rules are built afresh from their settings: the main pass's built actions keep state
    // between their tokens and their run, which a rescan in the middle of that run must not touch.
    WalkResult result = walk(facts, Pass::Rescan, [&](RuleStep& step, const ConditionResult& match) {
        RuleOutcome r;
        std::vector<ActionSpec> specs = rescanActions(*step.specs, msg, step.id);
        Rule again;
        std::string ignored;
        if (!buildRule(specs, again, ignored)) {
            r.allSucceeded = false;
            return r;
        }
        if (again.empty()) return r;
        KOLM::TokenMap<ScanToken> tokens;
        fillHostTokens(msg, step.id, 0, tokens);
        MatchTokens(tokens).apply(match, facts);
        setRuleTokens(step, msg, tokens);
        tokens.AddReplaceToken(kTokenRescanned, "yes");
        return runRule(again, specs, msg, msg, tokens, adapter, namedObjects);
    });
    // What the rescan had to hold (a part no scanner could read) is kept back, not sent on: the
    // caller holds a message whose rescan did not succeed.
    if (result.mustHold) result.allSucceeded = false;
    return result;
}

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

}  // namespace gw
