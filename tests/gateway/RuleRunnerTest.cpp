// Guards how the host reads a rule's outcome: which failures hold the message and end the rule,
// that a consumed message stays consumed, and that nothing an action throws escapes.
#include <gtest/gtest.h>

#include <stdexcept>

#include "NamedObjMgrForScanner.h"
#include "RuleRunner.h"
#include "support/FakeHost.h"

namespace {

// An action of a given type that does what the test scripts: succeed or fail, set or clear the
// consumed flag, or throw.
class ScriptedAction : public KolmAction {
public:
    // Throw raises from takeAction after any write to the consumed flag. ThrowInTokens raises
    // earlier, from fillInTokenMap, so takeAction is never reached.
    enum class Does { Succeed, Fail, Throw, ThrowInTokens };
    ScriptedAction(ActionType type, Does does, int setConsumed) : _type(type), _does(does), _set(setConsumed) {}
    bool construct(const char*, unsigned) override { return true; }
    std::string serialize() override { return ""; }
    ActionType getType() const override { return _type; }
    bool requiresOriginalMsg() override { return false; }
    // Only ThrowInTokens throws here. The last case uses it: a token failure must yield no action
    // records and still hold the message.
    void fillInTokenMap(KOLM::TokenMap<ScanToken>&, const NamedObjMgrForScanner&) override {
        if (_does == Does::ThrowInTokens) throw std::runtime_error("token boom");
    }
    bool takeAction(OvMsgMailMessage*, const OvMsgMailMessage*, bool& consumed, KOLM::TokenMap<ScanToken>&,
                    OvGwAdapter&, const NamedObjMgrForScanner&) override {
        // The flag is written before any throw, so a Throw step scripted with 1 would still mark
        // the message consumed. Every Throw row below therefore uses -1.
        if (_set >= 0) consumed = _set != 0;
        if (_does == Does::Throw) throw std::runtime_error("boom");
        // Fail combined with a flag of 1 scripts an action that claimed the message and then
        // failed. The table expects such a claim to end up not consumed.
        return _does == Does::Succeed;
    }

private:
    ActionType _type;
    Does _does;
    int _set;  // -1: leave the flag, 0: clear it, 1: set it
};

using Does = ScriptedAction::Does;

// One row of a scripted rule: the action type, its behaviour, and the consumed-flag write (-1, 0
// or 1, read as in ScriptedAction).
struct Step {
    KolmAction::ActionType type;
    Does does;
    int setConsumed;
};

TEST(RuleRunner, WhatHoldsAMessageAndWhatConsumesIt) {
    using K = KolmAction;
    // consumed and mustHold are the expected RuleOutcome fields. ran defaults to 0, so only rows
    // cut short must count; "a failing handoff, then a delete" sets 1 because the delete never
    // runs.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool consumed;
        bool mustHold;
        size_t ran = 0;  // the actions that ran; 0: all of them
    } cases[] = {
        {"a delete that fails and leaves the flag alone", {{K::ACTION_DELETE, Does::Fail, -1}}, false, true},
        {"a quarantine that fails after setting the flag", {{K::ACTION_QUARANTINE, Does::Fail, 1}}, false, true},
        {"a handoff that fails", {{K::ACTION_HANDOFF, Does::Fail, 1}}, false, true},
        {"a stamp that fails", {{K::ACTION_STAMP, Does::Fail, -1}}, false, false},
        {"a delete, then a failing handoff",
         {{K::ACTION_DELETE, Does::Succeed, 1}, {K::ACTION_HANDOFF, Does::Fail, 1}}, true, false},
        // The failed handoff ends the rule: the delete never runs, and the message is kept.
        {"a failing handoff, then a delete",
         {{K::ACTION_HANDOFF, Does::Fail, 1}, {K::ACTION_DELETE, Does::Succeed, 1}}, false, true, 1},
        {"a delete, then a notification that clears the flag",
         {{K::ACTION_DELETE, Does::Succeed, 1}, {K::ACTION_NOTIFY, Does::Succeed, 0}}, true, false},
        {"a failing quarantine, then a notification that clears the flag",
         {{K::ACTION_QUARANTINE, Does::Fail, 1}, {K::ACTION_NOTIFY, Does::Succeed, 0}}, false, true, 1},
        {"a failing delete that leaves the flag alone, then a notification",
         {{K::ACTION_DELETE, Does::Fail, -1}, {K::ACTION_NOTIFY, Does::Succeed, -1}}, false, true, 1},
        {"a delete, then a failing handoff, then a notification",
         {{K::ACTION_DELETE, Does::Succeed, 1}, {K::ACTION_HANDOFF, Does::Fail, 1}, {K::ACTION_NOTIFY, Does::Succeed, -1}},
         true, false, 2},
        // What does not decide the message's fate does not end the rule.
        {"a failing stamp, then a notification",
         {{K::ACTION_STAMP, Does::Fail, -1}, {K::ACTION_NOTIFY, Does::Succeed, -1}}, false, false},
        {"a delete, then a failing stamp, then a notification",
         {{K::ACTION_DELETE, Does::Succeed, 1}, {K::ACTION_STAMP, Does::Fail, -1}, {K::ACTION_NOTIFY, Does::Succeed, -1}},
         true, false},
        {"an attachment deletion that takes the whole message and fails",
         {{K::ACTION_DELETE_ATTACHMENT, Does::Fail, 1}}, false, true},
        {"an attachment deletion that takes the whole message and fails, then a notification",
         {{K::ACTION_DELETE_ATTACHMENT, Does::Fail, 1}, {K::ACTION_NOTIFY, Does::Succeed, 0}}, false, true, 1},
        {"a stamp that throws", {{K::ACTION_STAMP, Does::Throw, -1}}, false, true},
        {"a stamp that throws, then a notification",
         {{K::ACTION_STAMP, Does::Throw, -1}, {K::ACTION_NOTIFY, Does::Succeed, -1}}, false, true, 1},
        {"a delete, then a stamp that throws",
         {{K::ACTION_DELETE, Does::Succeed, 1}, {K::ACTION_STAMP, Does::Throw, -1}}, true, false},
        {"tokens that throw", {{K::ACTION_STAMP, Does::ThrowInTokens, -1}}, false, true},
    };
    // The adapter and object manager are shared by every case. runRule is given null message
    // pointers, which ScriptedAction never touches.
    fakes::RecordingAdapter adapter;
    NamedObjMgrForScanner named;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // rule and specs are built in step, one ActionSpec per action with the same type and an
        // empty argument, so both lists line up index by index.
        gw::Rule rule;
        std::vector<gw::ActionSpec> specs;
        for (const auto& s : c.steps) {
            rule.push_back(std::make_unique<ScriptedAction>(s.type, s.does, s.setConsumed));
            specs.push_back({s.type, ""});
        }
        KOLM::TokenMap<ScanToken> tokens;
        gw::RuleOutcome o;
        // EXPECT_NO_THROW makes any escaping exception a failure. Throw and ThrowInTokens steps
        // must come back inside the outcome instead.
        EXPECT_NO_THROW(o = gw::runRule(rule, specs, nullptr, nullptr, tokens, adapter, named));
        EXPECT_EQ(o.consumed, c.consumed);
        EXPECT_EQ(o.mustHold, c.mustHold) << o.holdReason;
        // Only the first step is inspected, which is enough because the ThrowInTokens row has a
        // single step. In that row no action record at all is expected.
        const bool tokensThrew = c.steps.front().does == Does::ThrowInTokens;
        // For example, "a delete, then a failing handoff, then a notification" has ran 2 and
        // expects two records. A three-step row with ran 0 expects three.
        EXPECT_EQ(o.actions.size(), tokensThrew ? 0u : c.ran != 0 ? c.ran : c.steps.size());
        bool allSucceed = true;
        // allSucceeded is expected true only if every scripted step is Succeed, counting steps
        // that never ran. A rule cut short by a failure therefore reports false.
        for (const auto& s : c.steps) allSucceed = allSucceed && s.does == Does::Succeed;
        EXPECT_EQ(o.allSucceeded, allSucceed);
        // A held message must always carry a reason. holdReason is also streamed above when
        // mustHold mismatches, so the runner's own reason shows in the failure.
        if (c.mustHold) {
            EXPECT_FALSE(o.holdReason.empty());
        }
    }
}

// A single stamp that throws "boom": the exception text must survive both in that action's record
// and inside the hold reason.
TEST(RuleRunner, WhatAnActionThrewIsKeptInItsOutcome) {
    gw::Rule rule;
    rule.push_back(std::make_unique<ScriptedAction>(KolmAction::ACTION_STAMP, Does::Throw, -1));
    fakes::RecordingAdapter adapter;
    NamedObjMgrForScanner named;
    KOLM::TokenMap<ScanToken> tokens;
    gw::RuleOutcome o = gw::runRule(rule, {{KolmAction::ACTION_STAMP, ""}}, nullptr, nullptr, tokens, adapter, named);
    // ASSERT rather than EXPECT, so actions[0] below is never read from an empty list.
    ASSERT_EQ(o.actions.size(), 1u);
    EXPECT_EQ(o.actions[0].thrown, "boom");
    EXPECT_NE(o.holdReason.find("boom"), std::string::npos);
}

}  // namespace
