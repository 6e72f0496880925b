// The quarantine and archive actions: what they publish in the token map, what they hand the
// host, the reprocessing mark around the quarantine call, the path that notifications report,
// and how each wrong reference or host failure ends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ActArchive.h"
#include "ActQuarantine.h"
#include "ActionUtils.h"
#include "OvMsg.h"
#include "core/TokenTestMessage.h"
#include "msgu.h"
#include "ovmsg/MimeTestUtil.h"
#include "support/FakeHost.h"
#include "support/LibraryTest.h"
#include "uiArchiveArea.h"
#include "uiQuarantineArea.h"

namespace {

// Names of the two reprocessing header fields. In these tests the rules field carries rule ids and
// the type field names the action that wrote it.
const char kRules[] = "X-kolm-reprocess-rules";
const char kType[] = "X-kolm-reprocess-type";

// Reads one root-entity header and reports through the flag whether it was present. The value is
// copied into the returned string while the local buffer is still alive, and an absent field
// returns the empty string, so only the flag tells absent from empty.
std::string header(OvMsgMailMessage* msg, const char* name, bool& present) {
    std::string buffer;
    const char* v = msgu::getHeader(msgu::getRootEntity(msg), name, buffer);
    present = v != nullptr;
    return v ? v : "";
}

// Records, besides the call, the reprocessing fields as the host sees them while it stores.
class MarkSeeingAdapter : public fakes::RecordingAdapter {
public:
    // Snapshots both reprocessing fields at the moment the host is asked to store, the only time
    // the temporary mark exists. A message without a root entity is skipped so the rootless case
    // can still be forwarded, recorded and answered as configured.
    int quarantineMessage(unsigned* err, OvMsgMailMessage* msg, const char* reserved, const char* directory,
                          char* name) override {
        if (msg != nullptr && msg->rootEntity() != nullptr) {
            rulesDuring = header(msg, kRules, rulesPresentDuring);
            typeDuring = header(msg, kType, typePresentDuring);
        }
        return RecordingAdapter::quarantineMessage(err, msg, reserved, directory, name);
    }
    std::string rulesDuring, typeDuring;
    bool rulesPresentDuring = false, typePresentDuring = false;
};

// Shared fixture: it sets the static directories, parses a minimal message and seeds token 4 with
// "7", which the quarantine call copies into the rules field.
class Disposition : public fakes::LibraryTest {
protected:
    void SetUp() override {
        fakes::LibraryTest::SetUp();
        // The directories are static to the action classes, so SetUp sets them and TearDown clears
        // them to keep one test's directories out of the next.
        setDirectories("/var/q", "/var/a");
        msg = mimetest::parse("From: a@example.org\r\nTo: b@example.org\r\nSubject: hi\r\n\r\nbody\r\n");
        ASSERT_TRUE(msg);
        tokens.AddReplaceToken(4, "7");
    }
    void TearDown() override {
        setDirectories("", "");
        fakes::LibraryTest::TearDown();
    }
    void setDirectories(const std::string& quarantine, const std::string& archive) {
        // Keys are section and name pairs. Quarantine hands the host the queue_quarantine value
        // and archive the queue_archive value.
        fakes::MapSettings s({{{"general", "queue_quarantine"}, quarantine}, {{"general", "queue_archive"}, archive}});
        ActQuarantine::init(s, log);
        ActArchive::init(s, log);
    }
    template <class Area>
    unsigned addArea(unsigned id, const std::string& name, bool agingOn, unsigned days) {
        // The named-object manager takes ownership under the id, which is what the actions look up
        // later.
        auto area = std::make_unique<Area>();
        area->name = name;
        area->agingOn = agingOn;
        area->agingDays = days;
        named.add(id, std::move(area));
        return id;
    }
    unsigned addQuarantineArea(unsigned id, const std::string& name, bool agingOn = true, unsigned days = 7) {
        return addArea<uiQuarantineArea>(id, name, agingOn, days);
    }
    unsigned addArchiveArea(unsigned id, const std::string& name, bool agingOn = true, unsigned days = 7) {
        return addArea<uiArchiveArea>(id, name, agingOn, days);
    }
    template <class Action>
    static Action withIds(const std::string& setting) {
        Action action;
        // EXPECT rather than ASSERT because the helper returns a value. A rejected setting is
        // reported with its text, and the action is returned as construct left it.
        EXPECT_TRUE(action.construct(setting.c_str(), static_cast<unsigned>(setting.size()))) << setting;
        return action;
    }
    std::string token(ScanToken t) const {
        const char* v = tokens.GetToken(t);
        // "(absent)" separates a missing token from one set to the empty string, which the
        // aging-off case needs.
        return v ? v : "(absent)";
    }

    mimetest::MessagePtr msg;
    // One adapter lives for the whole test, so its recorded calls build up across loop rounds
    // unless cleared.
    MarkSeeingAdapter adapter;
    KOLM::TokenMap<ScanToken> tokens;
    NamedObjMgrForScanner named;
};

TEST_F(Disposition, QuarantineStoresUnderTheMarkWithTheAreaAging) {
    // Aging on puts the day count in token 3 and logs it at level 3. Aging off leaves token 3
    // empty and logs at level 2.
    struct Case {
        bool agingOn;
        unsigned days;
        const char* agingToken;
        int level;
        const char* line;
    } cases[] = {
        {true, 7, "7", 3, "Aging of the quarantined message is 7 day(s)."},
        {false, 7, "", 2, "Aging of the quarantined message is off."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        log.lines.clear();
        adapter.calls.clear();
        // Registered each round under the same id, so the look-up must see this case's aging
        // values.
        addQuarantineArea(5, "Default", c.agingOn, c.days);
        ActQuarantine q = withIds<ActQuarantine>("1-5");
        // Puts the area id in token 41 and its name in token 40, before any host call.
        q.fillInTokenMap(tokens, named);
        EXPECT_EQ(token(41), "5");
        EXPECT_EQ(token(40), "Default");

        bool consumed = false;
        EXPECT_TRUE(q.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named));
        EXPECT_TRUE(consumed);
        EXPECT_EQ(token(3), c.agingToken);
        EXPECT_TRUE(log.contains(c.level, c.line));
        ASSERT_EQ(adapter.calls.size(), 1u);
        EXPECT_EQ(adapter.calls[0].op, "quarantineMessage");
        // The host receives an empty first and last argument, with the quarantine directory
        // between them.
        EXPECT_EQ(adapter.calls[0].args, (std::vector<std::string>{"", "/var/q", ""}));
        // During the host call the rules field holds the rule id from token 4, and the type field
        // names the action.
        EXPECT_EQ(adapter.rulesDuring, "7");
        EXPECT_EQ(adapter.typeDuring, "quarantine");

        // Afterwards the rules field is gone again; the type field stays.
        bool present = true;
        header(msg.get(), kRules, present);
        EXPECT_FALSE(present);
        EXPECT_EQ(header(msg.get(), kType, present), "quarantine");
        EXPECT_EQ(log.count(1), 0u);
    }
}

TEST_F(Disposition, WrongReferencesFailAndQuarantineStillCountsTheMessageTaken) {
    addQuarantineArea(5, "Q");
    addArchiveArea(6, "A");
    // A missing id logs "Invalid ... id=". An id naming the other kind of area logs "Incorrect ...
    // type=" with the found record's type: 4 for an archive area, 3 for a quarantine area. A null
    // line means that action succeeds for the setting and is not run here.
    struct Case {
        const char* setting;  // empty: an action that holds no ids
        const char* quarantineLine;
        const char* archiveLine;
    } cases[] = {
        {"", nullptr, nullptr},
        {"1-99", "Invalid name object type reference. id=99", "Invalid name object type reference. id=99"},
        {"1-6", "Incorrect name object type reference. type=4", nullptr},
        {"1-5", nullptr, "Incorrect name object type reference. type=3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        ActQuarantine q;
        ActArchive a;
        // An empty setting keeps the default-constructed actions, which hold no ids.
        if (*c.setting != '\0') {
            q = withIds<ActQuarantine>(c.setting);
            a = withIds<ActArchive>(c.setting);
        }
        if (c.quarantineLine != nullptr) {
            log.lines.clear();
            bool consumed = false;
            EXPECT_FALSE(q.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named));
            // Quarantine counts the message as taken even when the reference is wrong.
            EXPECT_TRUE(consumed);
            EXPECT_TRUE(log.contains(1, c.quarantineLine));
            EXPECT_EQ(log.lines.size(), 1u);
        }
        if (c.archiveLine != nullptr) {
            // Runs with both starting values to show that archive neither sets nor clears the
            // flag.
            for (bool initial : {false, true}) {
                log.lines.clear();
                bool consumed = initial;
                EXPECT_FALSE(a.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named));
                EXPECT_EQ(consumed, initial);
                EXPECT_TRUE(log.contains(1, c.archiveLine));
            }
        }
        // With no ids both actions fail without any log line, and only quarantine still sets
        // msgConsumed.
        if (*c.setting == '\0') {
            log.lines.clear();
            bool consumed = false;
            EXPECT_FALSE(q.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named));
            EXPECT_TRUE(consumed);
            consumed = false;
            EXPECT_FALSE(a.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named));
            EXPECT_FALSE(consumed);
            EXPECT_TRUE(log.lines.empty());
        }
    }
    // No wrong reference ever reaches the host.
    EXPECT_TRUE(adapter.calls.empty());
}

TEST_F(Disposition, AFailedQuarantineNamesTheDirectoryAndTakesTheMarkBack) {
    // An existing rules field "12" and rule id "34" become "12 34" while the host stores, joined
    // by one space.
    ASSERT_TRUE(msgu::setHeader(msg->rootEntity(), kRules, "12", nullptr));
    addQuarantineArea(5, "Default");
    tokens.AddReplaceToken(4, "34");
    // The host answers with result 1 and error 0x2A, which the line shows as 0x0000002A(42d).
    adapter.result = 1;
    adapter.error = 0x2A;
    ActQuarantine q = withIds<ActQuarantine>("1-5");
    bool consumed = false;
    EXPECT_FALSE(q.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named));
    EXPECT_TRUE(consumed);
    EXPECT_TRUE(log.contains(1, "Failed to quarantine the message. err=0x0000002A(42d), path='/var/q'"));
    EXPECT_EQ(adapter.rulesDuring, "12 34");
    bool present = false;
    // After the failed call the field is back to its earlier value.
    EXPECT_EQ(header(msg.get(), kRules, present), "12");

    // Without "queue_quarantine" the host is handed the empty directory, and the line shows it.
    setDirectories("", "");
    log.lines.clear();
    EXPECT_FALSE(q.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named));
    EXPECT_EQ(adapter.calls.back().args[1], "");
    EXPECT_TRUE(log.contains(1, "Failed to quarantine the message. err=0x0000002A(42d), path=''"));
}

TEST_F(Disposition, TheRulesFieldGrowsDuringTheCallAndReturnsAfterwards) {
    // The rule id is appended with one space and duplicates are kept. An empty field counts as
    // absent and is removed afterwards. With no rule id, or an empty one, the action writes no
    // type field and logs the missing id at level 3; the rules field is left as it was.
    addQuarantineArea(5, "Default");
    struct Case {
        const char* name;
        const char* before;  // null: no rules field
        const char* ruleId;  // null: no rule id token
        const char* during;  // null: no rules field during the call
        const char* typeDuring;
        const char* after;
    } cases[] = {
        {"first mark", nullptr, "7", "7", "quarantine", nullptr},
        {"same rule again", "5", "5", "5 5", "quarantine", "5"},
        {"empty field counts as absent", "", "3", "3", "quarantine", nullptr},
        {"no rule id", "9", nullptr, "9", nullptr, "9"},
        {"empty rule id", nullptr, "", nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh message each case keeps the fields of the previous case out.
        msg = mimetest::parse("From: a@example.org\r\nSubject: hi\r\n\r\nbody\r\n");
        if (c.before != nullptr) {
            ASSERT_TRUE(msgu::setHeader(msg->rootEntity(), kRules, c.before, nullptr));
        }
        // Clearing the tokens lets each case decide whether token 4 exists at all.
        tokens.clear();
        if (c.ruleId != nullptr) tokens.AddReplaceToken(4, c.ruleId);
        log.lines.clear();
        // Reset so the presence flags of the previous case cannot satisfy this one.
        adapter = MarkSeeingAdapter();

        ActQuarantine q = withIds<ActQuarantine>("1-5");
        bool consumed = false;
        EXPECT_TRUE(q.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named));
        EXPECT_EQ(adapter.rulesPresentDuring, c.during != nullptr);
        if (c.during != nullptr) {
            EXPECT_EQ(adapter.rulesDuring, c.during);
        }
        EXPECT_EQ(adapter.typePresentDuring, c.typeDuring != nullptr);
        bool present = false;
        std::string after = header(msg.get(), kRules, present);
        EXPECT_EQ(present, c.after != nullptr);
        if (c.after != nullptr) {
            EXPECT_EQ(after, c.after);
        }
        // The missing-rule-id line appears exactly where no type field was written. The
        // malformed-message line never appears, because each message here has a root entity.
        EXPECT_EQ(log.contains(3, "Missing rule id for message reprocessing."), c.typeDuring == nullptr);
        EXPECT_FALSE(log.containsText("Cannot place reprocessing information"));
    }
}

TEST_F(Disposition, AMessageWithoutRootEntityIsQuarantinedWithoutTheMark) {
    // A rootless message still reaches the host and counts as taken. Only the mark is skipped,
    // with a level-3 line.
    addQuarantineArea(5, "Default");
    tokentest::PassThroughMessage rootless;
    ActQuarantine q = withIds<ActQuarantine>("1-5");
    bool consumed = false;
    EXPECT_TRUE(q.takeAction(&rootless, nullptr, consumed, tokens, adapter, named));
    EXPECT_TRUE(consumed);
    ASSERT_EQ(adapter.calls.size(), 1u);
    EXPECT_TRUE(log.contains(3, "Cannot place reprocessing information into malformed message."));
}

// fillInTokenMap uses only the first id, and none of these cases logs a line.
TEST_F(Disposition, FillInTokenMapPublishesWhatTheFirstIdNames) {
    addQuarantineArea(5, "Default");
    ActQuarantine none;
    none.fillInTokenMap(tokens, named);
    EXPECT_EQ(token(41), "(absent)");
    EXPECT_EQ(token(40), "(absent)");

    // The id token is written even though the look-up fails, while the name token stays absent.
    ActQuarantine unknown = withIds<ActQuarantine>("1-77");
    unknown.fillInTokenMap(tokens, named);
    EXPECT_EQ(token(41), "77");
    EXPECT_EQ(token(40), "(absent)");

    // In "2-5-77" the first id, 5, is the one published.
    ActQuarantine two = withIds<ActQuarantine>("2-5-77");
    two.fillInTokenMap(tokens, named);
    EXPECT_EQ(token(41), "5");
    EXPECT_EQ(token(40), "Default");
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(Disposition, ArchiveHandsTheAreaNameCutToTheBufferAndPublishesItWhole) {
    // Archive hands the host a name cut to 255 characters. Tokens 55, 56 and 57 carry the id, the
    // whole 300-character name and the aging days.
    const std::string longName(300, 'n');
    addArchiveArea(8, longName, true, 365);
    addArchiveArea(9, "Short", false);
    // A quarantine area with the same long name shows that the quarantine name token is not cut
    // either.
    addQuarantineArea(10, longName);

    for (bool initial : {false, true}) {
        SCOPED_TRACE(initial);
        adapter.calls.clear();
        ActArchive a = withIds<ActArchive>("1-8");
        bool consumed = initial;
        EXPECT_TRUE(a.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named));
        // Archive leaves msgConsumed as it was passed, on success as on failure.
        EXPECT_EQ(consumed, initial);
        ASSERT_EQ(adapter.calls.size(), 1u);
        EXPECT_EQ(adapter.calls[0].op, "archiveMessage");
        EXPECT_EQ(adapter.calls[0].args, (std::vector<std::string>{"", "/var/a", std::string(255, 'n')}));
        EXPECT_EQ(token(55), "8");
        EXPECT_EQ(token(56), longName);
        EXPECT_EQ(token(57), "365");
    }
    ActQuarantine q = withIds<ActQuarantine>("1-10");
    q.fillInTokenMap(tokens, named);
    EXPECT_EQ(token(40), longName);

    ActArchive shortName = withIds<ActArchive>("1-9");
    bool consumed = false;
    EXPECT_TRUE(shortName.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named));
    EXPECT_EQ(adapter.calls.back().args[2], "Short");
    // Aging off leaves token 57 empty rather than absent.
    EXPECT_EQ(token(57), "");
    EXPECT_TRUE(log.lines.empty());  // archive aging is not logged

    // Error 13 shows as 0x0000000D(13d), together with the archive directory.
    adapter.result = 1;
    adapter.error = 13;
    for (bool initial : {false, true}) {
        consumed = initial;
        EXPECT_FALSE(shortName.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named));
        EXPECT_EQ(consumed, initial);
    }
    EXPECT_TRUE(log.contains(1, "Failed to archive the message. err=0x0000000D(13d), path='/var/a'"));
}

// The path appears only for a message whose quarantine area is known, also when a text names
// the area first and leaves the single blank of an unfilled token behind.
TEST_F(Disposition, QuarantinePathOnlyWhenTheAreaIsFilled) {
    // Built before replaceTokens so the %...% names in the texts are recognised.
    ActionUtils::_build_token_string_table();
    const std::string text = "area=%QUARANTINE_AREA% path=%QUARANTINE_PATH%";
    // The path is the directory, the first and second characters of the queue id, then the queue
    // id plus ".DF". A queue id "AB12" would give "/var/q/A/B/AB12.DF".
    const std::string expectedPath = std::string("/var/q/") + msg->queueId()[0] + "/" + msg->queueId()[1] + "/" +
                                     msg->queueId() + ".DF";
    std::string out;
    ActionUtils::replaceTokens(tokens, text, *msg, out);
    // With no area token, each of the two tokens becomes a single blank: two spaces after "area="
    // and one at the end.
    EXPECT_EQ(out, "area=  path= ");

    KOLM::TokenMap<ScanToken> pathFirst;
    // The reverse order gives the same blanks, so the path does not depend on where the area token
    // stands in the text.
    ActionUtils::replaceTokens(pathFirst, "path=%QUARANTINE_PATH% area=%QUARANTINE_AREA%", *msg, out);
    EXPECT_EQ(out, "path=  area= ");

    addQuarantineArea(5, "Default");
    KOLM::TokenMap<ScanToken> quarantined;
    // Filling the map from a quarantine action with area 5 is what makes the path appear.
    withIds<ActQuarantine>("1-5").fillInTokenMap(quarantined, named);
    ActionUtils::replaceTokens(quarantined, text, *msg, out);
    EXPECT_EQ(out, "area=Default path=" + expectedPath);
}

}  // namespace
