// Guards the decision every front end carries out: which rules run, in what order, when the walk
// ends, and whether the message is delivered, consumed (and where), held (and why) or refused as
// a bad request. No process is started: the actions' copies are staged in a spool nobody commits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Decision.h"
#include "RuleConfig.h"
#include "RuleWalk.h"
#include "SpoolTransaction.h"
#include "TokenFiller.h"
#include "ovmsg/MimeTestUtil.h"
#include "support/LibraryTest.h"

namespace fs = std::filesystem;

namespace {

using Kind = gw::Decision::Kind;

// Maps each Kind to a printable name so that a failed EXPECT_STREQ shows "hold" or "deliver"
// rather than an enum value. The trailing return covers a value outside the listed cases.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Deliver: return "deliver";
        case Kind::Consumed: return "consumed";
        case Kind::Hold: return "hold";
        case Kind::BadRequest: return "bad-request";
        case Kind::Unfinished: return "unfinished";
    }
    return "?";
}

// The fixture gives each test a fresh temporary directory, and the SpoolConfig points into it.
// Each test aborts its transaction, so the spool there never receives a committed copy.
class DecisionTest : public fakes::LibraryTest {
protected:
    void SetUp() override {
        fakes::LibraryTest::SetUp();
        // The process id in the name keeps parallel test processes apart. The remove_all clears
        // whatever a crashed earlier run left behind.
        dir = fs::temp_directory_path() / ("fa-decide-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        spool.spool = (dir / "spool").string();
    }
    // Tears down in the reverse of SetUp's order: the directory first, then the base fixture.
    void TearDown() override {
        fs::remove_all(dir);
        fakes::LibraryTest::TearDown();
    }

    fs::path dir;
    gw::SpoolConfig spool;
};

// Five rules, each keyed by envelope recipient, so that every case below reaches a different
// branch. Rule tag also needs a Subject starting with "buy", tagstop ends the walk, drop deletes,
// broken tries a quarantine that fails before a delete, and after tags mail for drop@, broken@ and
// tag@. stop@ matches both tagstop and drop, but the stop ends the walk first, so only "tagstop"
// runs and the message is delivered.
const char* const kRules =
    "[rule tag]\nid = 1\nrecipient = tag@example.net\nheader = Subject: ^buy\naction = tagsubject:F[AD]\n"
    "[rule tagstop]\nid = 2\nrecipient = stop@example.net\naction = tagsubject:F[STOP]\nstop = yes\n"
    "[rule drop]\nid = 3\nrecipient = drop@example.net\nrecipient = stop@example.net\naction = delete\n"
    "[rule broken]\nid = 4\nrecipient = broken@example.net\naction = quarantine:1-99\naction = delete\n"
    "[rule after]\nid = 5\nrecipient = drop@example.net\nrecipient = broken@example.net\n"
    "recipient = tag@example.net\naction = tagsubject:F[AFTER]\n";

TEST_F(DecisionTest, TheRulesDecideWhereTheMessageGoesWhicheverFrontEndAsks) {
    gw::RuleSet rules;
    std::string error;
    ASSERT_TRUE(gw::parseRules(kRules, rules, error)) << error;
    struct Case {
        const char* name;
        std::vector<std::string> recipients;
        const char* subject;
        std::vector<std::string> marks;
        Kind kind;
        std::vector<std::string> rulesRun;
        const char* text;  // the place, the hold's reason or the bad request's, as it starts
    } cases[] = {
        {"no rule's conditions hold", {"other@example.net"}, "hello", {}, Kind::Deliver, {}, ""},
        {"a header condition that fails keeps a rule out", {"tag@example.net"}, "hello", {}, Kind::Deliver,
         {"after"}, ""},
        {"every rule that holds runs, in order", {"tag@example.net"}, "buy now", {}, Kind::Deliver,
         {"tag", "after"}, ""},
        {"a rule that says stop ends the walk", {"stop@example.net"}, "hello", {}, Kind::Deliver, {"tagstop"}, ""},
        {"a rule that takes the message ends the walk", {"drop@example.net"}, "hello", {}, Kind::Consumed, {"drop"},
         "deleted"},
        // The failed quarantine ends its rule: the delete after it never runs, and the message
        // the rule meant to keep is held rather than deleted.
        {"a failed quarantine that a delete in the same rule would have covered", {"broken@example.net"}, "hello", {},
         Kind::Hold, {"broken"}, "rule broken: quarantine (action 1) failed"},
        {"an envelope that cannot go into SMTP is held before any rule", {"bad address@example.net"}, "buy", {},
         Kind::Hold, {}, "envelope refused: "},
        {"a mark the message lacks is a bad request", {"tag@example.net"}, "buy", {"9"}, Kind::BadRequest, {},
         "no part '9' in the message"},
    };
    // Every case builds its own message, walk, tokens, transaction and adapter, so nothing staged
    // or recorded in one case carries into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = std::string("From: a@example.org\r\nTo: x@example.net\r\nSubject: ") + c.subject +
                                  "\r\nMessage-ID: <1@example.org>\r\n\r\nbody\r\n";
        auto msg = mimetest::parse(bytes, "a@example.org", c.recipients);
        ASSERT_TRUE(msg);
        gw::RuleWalk walk;
        // The walk must be built before the tokens are filled, since fillHostTokens reads
        // walk.firstId().
        ASSERT_TRUE(walk.build(&rules, {}, 1, error)) << error;
        KOLM::TokenMap<ScanToken> tokens;
        gw::fillHostTokens(msg.get(), walk.firstId(), bytes.size(), tokens);
        gw::SpoolTransaction transaction(spool.doneLog());
        gw::SpoolAdapter adapter(spool, tokens, transaction);
        NamedObjMgrForScanner named;
        gw::MessageUnderRules message;
        message.msg = msg.get();
        message.marks = c.marks;

        // decide runs the whole walk through the spool adapter, which stages the actions' copies
        // in the transaction rather than performing them.
        gw::Decision d = gw::decide(message, walk, tokens, adapter, named);
        // Aborting discards whatever the walk staged, such as the drop case's deletion, so the
        // spool never receives a committed copy.
        transaction.abort();
        EXPECT_STREQ(kindName(d.kind), kindName(c.kind));
        EXPECT_EQ(d.rules.rulesRun, c.rulesRun);
        // The kind decides which string is checked: Consumed reports its place, Hold its
        // hold.reason, and every other kind d.reason. For Deliver the expected text is "".
        const std::string text = d.kind == Kind::Consumed ? d.place
                                 : d.kind == Kind::Hold   ? d.hold.reason
                                                          : d.reason;
        // rfind with position 0 is a starts-with test, so "envelope refused: " accepts whatever
        // detail follows it, and an empty expected text accepts any string.
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        // ruled must be true for a delivered or consumed message, and for a hold or bad request
        // only if some rule ran. The broken case (hold, rulesRun {"broken"}) expects true; the
        // envelope hold and the bad mark, where no rule ran, expect false.
        EXPECT_EQ(d.ruled, c.kind == Kind::Deliver || c.kind == Kind::Consumed || !c.rulesRun.empty());
        // Only a delivered message's envelope is compared: its recipients must come through as
        // they were parsed.
        if (d.kind == Kind::Deliver) {
            EXPECT_EQ(d.envelope.recipients, c.recipients);
        }
    }
}

// Neither rule has a recipient condition, so both apply to any message. q fails to quarantine, and
// the later delete that would otherwise have disposed of the message must not run.
TEST_F(DecisionTest, AFailedConsumingActionThatNothingElseCoversHoldsTheMessageNamingItsRule) {
    gw::RuleSet rules;
    std::string error;
    ASSERT_TRUE(gw::parseRules("[rule q]\nid = 7\naction = quarantine:1-99\n[rule later]\nid = 8\naction = delete\n",
                               rules, error))
        << error;
    auto msg = mimetest::parse("From: a@example.org\r\nSubject: s\r\n\r\nbody\r\n", "a@example.org", {"b@example.net"});
    gw::RuleWalk walk;
    ASSERT_TRUE(walk.build(&rules, {}, 1, error)) << error;
    // Unlike the table test, this token map is never filled; the decision runs on an empty map.
    KOLM::TokenMap<ScanToken> tokens;
    gw::SpoolTransaction transaction(spool.doneLog());
    gw::SpoolAdapter adapter(spool, tokens, transaction);
    NamedObjMgrForScanner named;
    gw::MessageUnderRules message;
    message.msg = msg.get();

    gw::Decision d = gw::decide(message, walk, tokens, adapter, named);
    transaction.abort();
    EXPECT_EQ(d.kind, Kind::Hold);
    EXPECT_EQ(d.hold.reason.rfind("rule q: ", 0), 0u) << d.hold.reason;
    // The walk ends at the rule that must have the message held: the later delete never runs.
    EXPECT_EQ(d.rules.rulesRun, std::vector<std::string>{"q"});
    // allSucceeded is false because q's action failed, even though the walk reached a definite
    // hold.
    EXPECT_FALSE(d.rules.allSucceeded);
}

}  // namespace
