// The differences the milter asks the MTA to apply: only what the rules changed, with indexes
// the MTA counts the way the protocol does.
#include <gtest/gtest.h>

#include "MilterMessage.h"

namespace {

using gw::milter::CollectedMessage;
using gw::milter::HeaderEdit;

// Each test calls this afresh, so no test sees another's changes. The two X-Note fields let
// removal pick one occurrence of a repeated name, and the value with an embedded newline is a
// folded field.
CollectedMessage collected() {
    CollectedMessage m(1 << 20);
    m.begin("<alice@example.org>");
    m.addRecipient("<bob@example.net>");
    m.addRecipient("<carol@example.net>");
    m.addHeader("Received", "from a\n\tby b");
    m.addHeader("X-Note", "one");
    m.addHeader("X-Note", "two");
    m.addHeader("Subject", "hello");
    const std::string body = "line\r\n";
    m.addBody(body.data(), body.size());
    return m;
}

// bytes() rebuilds the message text: each field as name, ": " and value, the newline inside the
// folded value becomes CRLF, then a blank line and the body. sender() drops the angle brackets.
TEST(MilterMessage, CollectedMessageIsCrlfText) {
    EXPECT_EQ(collected().bytes(),
              "Received: from a\r\n\tby b\r\nX-Note: one\r\nX-Note: two\r\nSubject: hello\r\n\r\nline\r\n");
    EXPECT_EQ(collected().sender(), "alice@example.org");
}

TEST(MilterMessage, DiffNamesOnlyWhatChanged) {
    const CollectedMessage before = collected();
    const std::vector<std::string> same = {"bob@example.net", "carol@example.net"};
    // Each case gives the text and recipients after the rules, then the edits expected: header
    // edits in order, whether the body is replaced, and recipients to add and remove.
    struct Case {
        const char* name;
        std::string after;
        std::vector<std::string> recipients;
        std::vector<HeaderEdit> headers;
        bool body;
        std::vector<std::string> added, removed;
    } cases[] = {
        {"unchanged, refolded", "Received: from a by b\r\nX-Note: one\r\nX-Note:  two\r\nSubject: hello\r\n\r\nline\r\n",
         same, {}, false, {}, {}},
        {"subject changed", "Received: from a\r\n\tby b\r\nX-Note: one\r\nX-Note: two\r\nSubject: [T] hello\r\n\r\nline\r\n",
         same, {{HeaderEdit::Change, "Subject", 1, "[T] hello"}}, false, {}, {}},
        {"second of a name removed, one added at the top and at the end",
         "X-Top: t\r\nReceived: from a\r\n\tby b\r\nX-Note: one\r\nSubject: hello\r\nX-End: e\r\n\r\nline\r\n", same,
         {{HeaderEdit::Remove, "X-Note", 2, ""}, {HeaderEdit::Insert, "X-Top", 0, "t"},
          {HeaderEdit::Append, "X-End", 0, "e"}},
         false, {}, {}},
        {"body and recipients",
         "Received: from a\r\n\tby b\r\nX-Note: one\r\nX-Note: two\r\nSubject: hello\r\n\r\nline\r\nstamp\r\n",
         {"BOB@example.net", "audit@example.org"}, {}, true, {"audit@example.org"}, {"<carol@example.net>"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In these cases, whitespace-only refolding yields no edit. Index 1 is the first field of
        // a name and 2 the second. Insert and Append carry index 0. Recipient matching ignores
        // case, so BOB stays. A removed recipient keeps its brackets as first given.
        auto edits = gw::milter::diffMessage(before, c.after, c.recipients);
        // ASSERT rather than EXPECT, so the loop below never indexes past the shorter list.
        ASSERT_EQ(edits.headers.size(), c.headers.size());
        for (size_t i = 0; i < c.headers.size(); ++i) {
            EXPECT_EQ(edits.headers[i].kind, c.headers[i].kind) << i;
            EXPECT_EQ(edits.headers[i].name, c.headers[i].name) << i;
            EXPECT_EQ(edits.headers[i].index, c.headers[i].index) << i;
            EXPECT_EQ(edits.headers[i].value, c.headers[i].value) << i;
        }
        EXPECT_EQ(edits.replaceBody, c.body);
        EXPECT_EQ(edits.addRecipients, c.added);
        EXPECT_EQ(edits.removeRecipients, c.removed);
    }
}

TEST(MilterMessage, PastTheLimitNothingMoreIsKept) {
    // The header fits within 20 bytes, but the 32-byte body alone exceeds it. The body is then
    // dropped whole rather than cut, and later additions are refused too.
    CollectedMessage m(20);
    m.begin("<a@b>");
    EXPECT_TRUE(m.addHeader("Subject", "hi"));
    const std::string body(32, 'x');
    EXPECT_FALSE(m.addBody(body.data(), body.size()));
    EXPECT_TRUE(m.oversize());
    EXPECT_TRUE(m.body().empty());
    EXPECT_FALSE(m.addHeader("X", "y"));
    m.begin("<c@d>");  // the next message starts afresh
    EXPECT_FALSE(m.oversize());
}

}  // namespace
