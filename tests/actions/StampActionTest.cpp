// The stamp action: record look-up, protected mail, charset choice, the call into the message
// library and its outcome lines.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ActStamp.h"
#include "ActionUtils.h"
#include "IcuConv.h"
#include "MimeModel.h"
#include "OvMsg.h"
#include "msgu.h"
#include "ovmsg/MimeTestUtil.h"
#include "support/FakeHost.h"
#include "uiQuarantineArea.h"
#include "uiStampArea.h"

namespace {

struct InsertCall {
    // One recorded insertStamp call: placement, stamp text, nesting value, and the source and
    // destination charsets.
    int placement;
    std::string text;
    int nesting;
    std::string src, dst;
};

// A library message whose insertStamp is recorded and answers as told. The common library does
// not know it as one of its messages, so content-type searches on it fail.
class RecordingMessage : public OvMsgMailMessage {
public:
    // Parses the bytes into a real message. Every accessor except insertStamp forwards to it, so
    // look-ups see a real structure while insertion is only recorded.
    explicit RecordingMessage(const std::string& bytes) : _real(mimetest::parse(bytes)) {}
    OvMsgEntity* rootEntity() const override { return _real->rootEntity(); }
    int insertStamp(int placement, OvMsgResourceLocator* stamp, int nesting, const char* src,
                    const char* dst) override {
        // The stamp text is copied from the locator's data and length. Null charsets are recorded
        // as "(null)", and the answer set by the test is returned unchanged.
        calls.push_back({placement, std::string(stamp->data(), stamp->length()), nesting, src ? src : "(null)",
                         dst ? dst : "(null)"});
        return answer;
    }
    bool isSigned() const override { return _real->isSigned(); }
    bool isEncrypted() const override { return _real->isEncrypted(); }
    const char* queueId() const override { return _real->queueId(); }
    OvMsgEntity* messageEntity(int which) const override { return _real->messageEntity(which); }
    OvMsgMailSessionInfo* sessionInfo() const override { return _real->sessionInfo(); }

    // 0 lets insertion succeed, and tests set a library error code to make it fail.
    int answer = 0;
    std::vector<InsertCall> calls;

private:
    mimetest::MessagePtr _real;
};

class StampAction : public ::testing::Test {
protected:
    // There is no library fixture here. start installs the settings for both ActionUtils and
    // ActStamp, and TearDown returns both to empty settings.
    void SetUp() override { start({}); }
    void TearDown() override {
        fakes::MapSettings none;
        ActStamp::init(none, log);
        ActionUtils::reset();
    }
    void start(std::map<std::pair<std::string, std::string>, std::string> values) {
        settings = fakes::MapSettings(std::move(values));
        ActionUtils::init(settings, log);
        ActStamp::init(settings, log);
        // Lines logged at start-up are cleared, so tests see only the lines of the action run.
        log.lines.clear();
    }
    uiStampArea* addStamp(unsigned id, unsigned placement, unsigned mode, const std::string& text) {
        auto record = std::make_unique<uiStampArea>();
        record->placement = placement;
        record->signedTnefMode = mode;
        record->stampText = text;
        // The record is owned by the named-object manager, and the raw pointer is valid only while
        // that manager keeps it.
        uiStampArea* raw = record.get();
        named.add(id, std::move(record));
        return raw;
    }
    static ActStamp actionFor(const std::string& setting) {
        ActStamp action;
        EXPECT_TRUE(action.construct(setting.c_str(), static_cast<unsigned>(setting.size())));
        return action;
    }
    bool run(ActStamp& action, OvMsgMailMessage* msg) {
        bool consumed = false;
        bool result = action.takeAction(msg, nullptr, consumed, tokens, adapter, named);
        // Each stamp run is checked to leave msgConsumed false and to make no host call.
        EXPECT_FALSE(consumed);
        EXPECT_TRUE(adapter.calls.empty());
        return result;
    }
    std::vector<std::pair<int, std::string>> lines() const { return log.lines; }

    fakes::MapSettings settings;
    fakes::CaptureLog log{3};
    fakes::RecordingAdapter adapter;
    KOLM::TokenMap<ScanToken> tokens;
    NamedObjMgrForScanner named;
};

TEST_F(StampAction, InsertsTheFirstStampOfItsList) {
    addStamp(7, 1, 2, "first");
    addStamp(8, 1, 2, "second");
    // Of the ids 7, 8 and 9 only the first is used. The call gets nesting 20, utf-8 as source and
    // us-ascii as destination for this fixture, and success logs nothing.
    ActStamp action = actionFor("3-7-8-9");
    RecordingMessage msg(mimetest::fixture("plain-crlf.eml"));
    EXPECT_TRUE(run(action, &msg));
    ASSERT_EQ(msg.calls.size(), 1u);
    EXPECT_EQ(msg.calls[0].text, "first");
    EXPECT_EQ(msg.calls[0].nesting, 20);
    EXPECT_EQ(msg.calls[0].src, "utf-8");
    EXPECT_EQ(msg.calls[0].dst, "us-ascii");
    EXPECT_TRUE(lines().empty());
}

TEST_F(StampAction, FailsWithoutAStampRecord) {
    auto quarantine = std::make_unique<uiQuarantineArea>();
    named.add(5, std::move(quarantine));
    struct Case {
        const char* name;
        std::string setting;  // empty: an action that never loaded ids
        std::vector<std::pair<int, std::string>> logged;
    } cases[] = {
        {"no ids", "", {}},
        {"absent id", "1-99", {{1, "Invalid name object type reference. id=99"}}},
        {"a record of another kind", "1-5", {{1, "Incorrect name object type reference. type=3"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        ActStamp action = c.setting.empty() ? ActStamp() : actionFor(c.setting);
        RecordingMessage msg(mimetest::fixture("plain-crlf.eml"));
        EXPECT_FALSE(run(action, &msg));
        EXPECT_TRUE(msg.calls.empty());
        EXPECT_EQ(lines(), c.logged);
    }
}

TEST_F(StampAction, StoredLineBreaksBecomeCrLfWithoutChangingTheRecord) {
    // Each \x03 in the stored text arrives at insertStamp as CRLF on both rounds, while the stored
    // record keeps its \x03 bytes.
    const uiStampArea* record = addStamp(7, 1, 2, "A\x03" "B\x03");
    ActStamp action = actionFor("1-7");
    for (int round = 0; round < 2; ++round) {
        RecordingMessage msg(mimetest::fixture("plain-crlf.eml"));
        EXPECT_TRUE(run(action, &msg));
        ASSERT_EQ(msg.calls.size(), 1u);
        EXPECT_EQ(msg.calls[0].text, "A\r\nB\r\n");
    }
    EXPECT_EQ(record->stampText, "A\x03" "B\x03");  // other messages may be using it at the same time
}

TEST_F(StampAction, PlacementOneIsTopAndAnyOtherValueBottom) {
    // Placement 1 is passed as 1; 2, 0 and 7 are all passed as 2.
    const unsigned placements[][2] = {{1, 1}, {2, 2}, {0, 2}, {7, 2}};
    for (const auto& p : placements) {
        SCOPED_TRACE(p[0]);
        // A new manager each case, so the record under id 7 carries this case's placement.
        named = NamedObjMgrForScanner();
        addStamp(7, p[0], 2, "x");
        ActStamp action = actionFor("1-7");
        RecordingMessage msg(mimetest::fixture("plain-crlf.eml"));
        EXPECT_TRUE(run(action, &msg));
        ASSERT_EQ(msg.calls.size(), 1u);
        EXPECT_EQ(msg.calls[0].placement, static_cast<int>(p[1]));
    }
}

TEST_F(StampAction, ProtectedMailIsStampedOnlyWhenTheRecordSaysSo) {
    // TNEF under its registered name, as current mail programs label it, counts the same.
    std::string vndTnef = mimetest::fixture("tnef.eml");
    // 19 is the length of "application/ms-tnef", so only the content-type label changes.
    vndTnef.replace(vndTnef.find("application/ms-tnef"), 19, "application/vnd.ms-tnef");
    const std::pair<std::string, std::string> messages[] = {
        {"tnef.eml", mimetest::fixture("tnef.eml")},
        {"vnd.ms-tnef", vndTnef},
        {"signed.eml", mimetest::fixture("signed.eml")},
        {"smime-encrypted.eml", mimetest::fixture("smime-encrypted.eml")},
    };
    for (const auto& [fixture, in] : messages) {
        // Protected mail under each label is stamped only with mode 2. With modes 0, 1 and 3 the
        // written message equals the input byte for byte.
        for (unsigned mode : {0u, 1u, 2u, 3u}) {
            SCOPED_TRACE(fixture + " mode " + std::to_string(mode));
            named = NamedObjMgrForScanner();
            addStamp(7, 2, mode, "Stamped-Here");
            ActStamp action = actionFor("1-7");
            mimetest::MessagePtr msg = mimetest::parse(in);
            EXPECT_TRUE(run(action, msg.get()));
            const std::string out = mimetest::write(msg.get());
            EXPECT_EQ(out.find("Stamped-Here") != std::string::npos, mode == 2);
            if (mode != 2) {
                EXPECT_EQ(out, in);
            }
        }
    }
}

TEST_F(StampAction, TokensAreFilledAndAnEmptyStampIsNotInserted) {
    // Built first so %VIRUSNAME% is recognised and filled from token 42.
    ActionUtils::_build_token_string_table();
    addStamp(7, 1, 2, "Scanned: %VIRUSNAME%");
    addStamp(8, 1, 2, "");
    tokens.AddReplaceToken(42, "EICAR");
    ActStamp filled = actionFor("1-7"), empty = actionFor("1-8");
    RecordingMessage msg(mimetest::fixture("plain-crlf.eml"));
    // An empty stamp returns true without calling insertStamp at all.
    EXPECT_TRUE(run(empty, &msg));
    EXPECT_TRUE(msg.calls.empty());
    EXPECT_TRUE(run(filled, &msg));
    ASSERT_EQ(msg.calls.size(), 1u);
    EXPECT_EQ(msg.calls[0].text, "Scanned: EICAR");
}

TEST_F(StampAction, AFailedInsertionFailsTheActionUnlessIgnored) {
    // The expected error text is the library's name for the code, followed by the parenthesised
    // number the log lines carry.
    const std::string error = std::string(OVMSGERR::I2A(OVMSG_ERR_CONVERSION)) + " (6)";
    {
        SCOPED_TRACE("ignored");
        // IgnoreInsertError 1 turns the failure into a level-2 line and a true result. Mode 2
        // shows as "modify signed/tnef: 1".
        start({{{"MessageModule", "IgnoreInsertError"}, "1"}});
        addStamp(7, 1, 2, "x");
        ActStamp action = actionFor("1-7");
        RecordingMessage msg(mimetest::fixture("plain-crlf.eml"));
        msg.answer = OVMSG_ERR_CONVERSION;
        EXPECT_TRUE(run(action, &msg));
        EXPECT_EQ(lines(), (std::vector<std::pair<int, std::string>>{
                               {2, "Stamp insertion failure is ignored. Error: " + error +
                                       ", modify signed/tnef: 1, dst charset: us-ascii"}}));
    }
    {
        SCOPED_TRACE("not ignored; the content-type search fails on a message the library does not know");
        start({});
        named = NamedObjMgrForScanner();
        // With mode 1 the action first searches for both TNEF content types. On this message each
        // search logs a level-1 line before the insertion failure, where the flag reads 0.
        addStamp(7, 1, 1, "x");
        ActStamp action = actionFor("1-7");
        RecordingMessage msg(mimetest::fixture("plain-crlf.eml"));
        msg.answer = OVMSG_ERR_CONVERSION;
        EXPECT_FALSE(run(action, &msg));
        EXPECT_EQ(lines(), (std::vector<std::pair<int, std::string>>{
                               {1, "Failed to gather content type ('ms-tnef') information."},
                               {1, "Failed to gather content type ('vnd.ms-tnef') information."},
                               {1, "Failed to insert stamp into message. Error: " + error +
                                       ", modify signed/tnef: 0, dst charset: us-ascii"}}));
    }
}

// Which charset the stamp's lines are measured in shows in where they were divided.
TEST_F(StampAction, LinesAreLimitedInTheMailCharsetOrTheDefault) {
    const std::string stamp = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // 日本語日本語
    const std::string inJis = "\xE6\x97\xA5\xE6\x9C\xAC\r\n\xE8\xAA\x9E\xE6\x97\xA5\r\n\xE6\x9C\xAC\xE8\xAA\x9E\r\n";
    const std::string inUtf8 = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\r\n\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\r\n";
    struct Case {
        // The limit is 10 bytes. In UTF-8 each character takes three bytes, so three characters (9
        // bytes) fit a line. In ISO-2022-JP two characters take four bytes plus the escape
        // sequences into and out of the double-byte set, so lines break after two.
        const char* name;
        const char* useMail;
        const char* fixture;
        std::string expected;
    } cases[] = {
        {"the mail's own charset", "1", "iso-2022-jp.eml", inJis},
        {"the default when the flag is off", "0", "iso-2022-jp.eml", inUtf8},
        {"the default when the mail names none", "1", "plain-lf.eml", inUtf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start({{{"MessageModule", "UseMailCharsetAsDestinationCharset"}, c.useMail},
               {{"General-Notification", "PreferredCharset"}, "utf-8"},
               {{"MessageModule", "DisclaimerLineLimit"}, "10"}});
        named = NamedObjMgrForScanner();
        addStamp(7, 1, 1, stamp);
        ActStamp action = actionFor("1-7");
        mimetest::MessagePtr msg = mimetest::parse(mimetest::fixture(c.fixture));
        EXPECT_TRUE(run(action, msg.get()));
        // The body is decoded and converted from its own charset, us-ascii when it names none, to
        // UTF-8, so all cases compare in one form.
        auto* body = static_cast<ovmsg::EntityImpl*>(msg->rootEntity());
        std::string decoded = body->decodedContent(), text;
        ASSERT_EQ(ovmsg::convert(decoded.data(), decoded.size(),
                                 body->charset().empty() ? "us-ascii" : body->charset().c_str(), "utf-8", text, false),
                  OVMSG_OK);
        std::string nl = c.fixture == std::string("plain-lf.eml") ? "\n" : "\r\n";
        std::string expected = c.expected;
        // Swaps each CRLF in the expected text for the fixture's line ending. The search resumes
        // past the inserted ending so the same spot is not matched again.
        for (size_t at = expected.find("\r\n"); at != std::string::npos; at = expected.find("\r\n", at + nl.size()))
            expected.replace(at, 2, nl);
        // Only the start of the body is compared, since placement 1 puts the stamp at the top.
        EXPECT_EQ(text.substr(0, expected.size()), expected);
    }
}

TEST_F(StampAction, StartUpReadsTheTwoSettings) {
    // IgnoreInsertError is true for any non-zero value and logs one level-2 line.
    // DisclaimerLineLimit defaults to 990, and a larger value is capped at 998, so 5000 gives 998.
    // Zero or below is refused with a level-2 line and the limit stays 990, and init returns true
    // in each case.
    struct Case {
        const char* ignore;  // null: key absent
        const char* limit;
        bool ignoreInsertError;
        int lineLimit;
        std::vector<std::pair<int, std::string>> logged;
    } cases[] = {
        {nullptr, nullptr, false, 990, {}},
        {"0", "5000", false, 998, {}},
        {"1", "998", true, 998, {{2, "Ignore stamp insertion failure"}}},
        {"7", "500", true, 500, {{2, "Ignore stamp insertion failure"}}},
        // The limiter divides by the limit: a limit of zero or below is refused.
        {nullptr, "0", false, 990, {{2, "DisclaimerLineLimit 0 is not a valid line length; the limit stays 990."}}},
        {nullptr, "-3", false, 990, {{2, "DisclaimerLineLimit -3 is not a valid line length; the limit stays 990."}}},
    };
    for (const auto& c : cases) {
        // "-" stands for an absent key in the trace.
        SCOPED_TRACE(std::string(c.ignore ? c.ignore : "-") + "/" + (c.limit ? c.limit : "-"));
        fakes::MapSettings s;
        if (c.ignore) s.set("MessageModule", "IgnoreInsertError", c.ignore);
        if (c.limit) s.set("MessageModule", "DisclaimerLineLimit", c.limit);
        log.lines.clear();
        EXPECT_TRUE(ActStamp::init(s, log));
        EXPECT_EQ(ActStamp::ignoreInsertError(), c.ignoreInsertError);
        EXPECT_EQ(ActStamp::disclaimerLineLimit(), c.lineLimit);
        EXPECT_EQ(lines(), c.logged);
    }
}

}  // namespace
