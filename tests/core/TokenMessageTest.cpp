// The tokens computed from the message itself, on parsed messages.
#include <gtest/gtest.h>

#include <string>

#include "ActionUtils.h"
#include "ovmsg/MimeTestUtil.h"
#include "support/FakeHost.h"

namespace {

const char kLatin1Mail[] =
    "From: Alice <alice@example.org>\r\n"
    "To: bob@example.com\r\n"
    "Subject: Quarterly report\r\n"
    "X-Mail-ID: 0815\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=iso-8859-1\r\n"
    "\r\n"
    "Hallo\r\n";

// The bare message lacks a subject, a mail id and a charset, so every lookup takes the
// missing-value path.
const char kBareMail[] =
    "From: alice@example.org\r\n"
    "To: bob@example.com\r\n"
    "\r\n"
    "No subject, no charset, no mail id.\r\n";

class MessageTokens : public ::testing::Test {
protected:
    // start writes the flag into the shared settings, re-runs init, then builds the token string
    // table. It clears the log so that a test sees only the lines written by its own lookups. It
    // may be called twice within one test.
    void start(bool useMailCharset) {
        settings.set("MessageModule", "UseMailCharsetAsDestinationCharset", useMailCharset ? "1" : "0");
        ActionUtils::init(settings, log);
        ActionUtils::_build_token_string_table();
        log.lines.clear();
    }
    void TearDown() override { ActionUtils::reset(); }

    fakes::MapSettings settings;
    fakes::CaptureLog log{3};
    KOLM::TokenMap<ScanToken> tokens;
};

TEST_F(MessageTokens, ValuesComeFromTheMessage) {
    start(false);
    mimetest::MessagePtr msg = mimetest::parse(kLatin1Mail);
    ASSERT_NE(nullptr, msg);
    EXPECT_STREQ("Quarterly report", ActionUtils::getTokenValue(tokens, "%SUBJECT%", *msg));
    EXPECT_STREQ("0815", ActionUtils::getTokenValue(tokens, "%XMAILID%", *msg));
    EXPECT_STREQ("iso-8859-1", ActionUtils::getTokenValue(tokens, "%MAILCHARSET%", *msg));
    const std::string headers = ActionUtils::getTokenValue(tokens, "%HEADERS%", *msg);
    EXPECT_NE(std::string::npos, headers.find("X-Mail-ID: 0815"));
    EXPECT_NE(std::string::npos, headers.find("Subject: Quarterly report"));
    EXPECT_EQ(std::string::npos, headers.find("Hallo"));
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(MessageTokens, MissingValuesBecomeBlanks) {
    start(false);
    mimetest::MessagePtr msg = mimetest::parse(kBareMail);
    ASSERT_NE(nullptr, msg);
    // A missing value comes back as a single space, not as an empty string.
    EXPECT_STREQ(" ", ActionUtils::getTokenValue(tokens, "%XMAILID%", *msg));
    EXPECT_STREQ(" ", ActionUtils::getTokenValue(tokens, "%MAILCHARSET%", *msg));
    EXPECT_STREQ(" ", ActionUtils::getTokenValue(tokens, "%SUBJECT%", *msg));
}

// With the mail charset in use, the subject asks for the mail charset first, which leaves it
// cached in the map; without, the mail charset is not looked at.
TEST_F(MessageTokens, SubjectLooksUpTheMailCharsetOnlyWhenItIsUsed) {
    start(false);
    mimetest::MessagePtr msg = mimetest::parse(kLatin1Mail);
    ASSERT_NE(nullptr, msg);
    ActionUtils::getTokenValue(tokens, "%SUBJECT%", *msg);
    // With the flag off, the subject lookup leaves slot 5 unset.
    EXPECT_EQ(nullptr, tokens.GetToken(5));

    KOLM::TokenMap<ScanToken> withCharset;
    // start(true) re-runs init with the flag on. A fresh map is used so that no cached value from
    // the earlier lookup hides the new one.
    start(true);
    EXPECT_STREQ("Quarterly report", ActionUtils::getTokenValue(withCharset, "%SUBJECT%", *msg));
    EXPECT_STREQ("iso-8859-1", withCharset.GetToken(5));

    KOLM::TokenMap<ScanToken> bare;
    mimetest::MessagePtr bareMsg = mimetest::parse(kBareMail);
    ActionUtils::getTokenValue(bare, "%SUBJECT%", *bareMsg);
    // With the flag on, the bare message's missing charset is cached in slot 5 as the blank " ".
    EXPECT_STREQ(" ", bare.GetToken(5));
}

TEST_F(MessageTokens, ReplaceTokensInANotificationText) {
    start(false);
    mimetest::MessagePtr msg = mimetest::parse(kLatin1Mail);
    ASSERT_NE(nullptr, msg);
    // These slots are filled before replacing so that %SENDER% and %VIRUSNAME% resolve, as the
    // expected text shows. "100%)" is not a token name and passes through unchanged.
    tokens.AddReplaceToken(23, "alice@example.org");
    tokens.AddReplaceToken(42, "EICAR-Test");
    std::string out;
    ActionUtils::replaceTokens(tokens, "%VIRUSNAME% found in '%SUBJECT%' from %SENDER% (%XMAILID%, 100%).", *msg, out);
    EXPECT_EQ("EICAR-Test found in 'Quarterly report' from alice@example.org (0815, 100%).", out);
}

}  // namespace
