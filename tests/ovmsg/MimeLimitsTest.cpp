// The limits scan counts what the parsed tree holds (on real mail and on the structures where
// a reader could go wrong: nested and closing delimiters, a parent's delimiter ending a child,
// digests, enclosed messages), and it stops at exactly the value past each limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MimeLimits.h"
#include "ovmsg/MimeTestUtil.h"

namespace {

// The entities of the parsed tree, the message's root included.
size_t treeEntities(const std::string& bytes) {
    // The reference count is the model's own parse, walked entity by entity from the root through
    // nextEntity. Input that does not parse gives 0.
    mimetest::MessagePtr msg = mimetest::parse(bytes);
    size_t n = 0;
    for (OvMsgEntity* e = msg ? msg->rootEntity() : nullptr; e != nullptr; e = e->nextEntity()) ++n;
    return n;
}

// Runs the scan with the part and nesting limits raised to 2^30, so neither can stop it. The field
// and block limits keep their defaults, and any case that breaks a limit fails here instead of
// returning a short count.
size_t scannedParts(const std::string& bytes) {
    OvMsgMimeLimits roomy;
    roomy.parts = roomy.nesting = 1u << 30;
    OvMsgMimeShape shape = OvMsg_CheckMimeLimits(bytes.data(), bytes.size(), roomy);
    EXPECT_EQ(shape.broken, OvMsgLimit::None);
    return shape.parts;
}

// Builds depth multiparts, each the only part of the one above, with boundaries n0 to n(depth-1)
// and a text leaf at the bottom. nested(5) stays within a nesting limit of 5, while nested(6)
// breaks it, as StopsJustPastEachLimit checks.
std::string nested(int depth, const std::string& nl = "\n") {
    std::string m = "Subject: deep" + nl + "MIME-Version: 1.0" + nl;
    for (int i = 0; i < depth; ++i) {
        m += "Content-Type: multipart/mixed; boundary=\"n" + std::to_string(i) + "\"" + nl + nl + "--n" +
             std::to_string(i) + nl;
    }
    m += "Content-Type: text/plain" + nl + nl + "leaf" + nl;
    // Counting i down from depth-1 to 0 closes the innermost multipart first, so each close
    // delimiter ends the part it belongs to.
    for (int i = depth; i-- > 0;) m += "--n" + std::to_string(i) + "--" + nl;
    return m;
}

// Builds one multipart with `parts` parts, each an empty header and the body "x", so the tree
// holds parts + 1 entities counting the root.
std::string siblings(int parts) {
    std::string m = "Subject: many\nContent-Type: multipart/mixed; boundary=b\n\n";
    for (int i = 0; i < parts; ++i) m += "--b\n\nx\n";
    return m + "--b--\n";
}

// For each case, the scan's part count must equal the number of entities the parser builds. The
// scan must therefore agree with the tree on where parts begin and end, truncated and malformed
// structures included.
TEST(MimeLimits, CountsWhatTheTreeHolds) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"no MIME at all", "Subject: plain\n\nhello\n"},
        {"only a header", "Subject: nothing else\n"},
        {"nothing", ""},
        {"siblings with CRLF", "Content-Type: multipart/mixed; boundary=\"x y\"\r\n\r\npre\r\n--x y\r\n\r\na\r\n"
                               "--x y\r\nContent-Type: text/html\r\n\r\n<b>\r\n--x y--\r\nepilogue\r\n"},
        {"delimiters followed by blanks", "Content-Type: multipart/mixed; boundary=b\n\n--b \t\n\na\n--b\t\n\nb\n--b-- \n"},
        {"a longer line is no delimiter", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\n--bx\n--b-x\n--b--\n"},
        {"the close ends the inner multipart only",
         "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/alternative; boundary=i\n\n"
         "--i\n\na\n--i\n\nb\n--i--\nafter\n--i\n\nnot a part\n--o\n\nc\n--o--\n"},
        {"a parent's delimiter ends an unclosed child",
         "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/mixed; boundary=i\n\n"
         "--i\n\na\n--o\n\nb\n--o--\n"},
        {"a boundary that starts another one",
         "Content-Type: multipart/mixed; boundary=ab\n\n--ab\nContent-Type: multipart/mixed; boundary=a\n\n"
         "--a\n\nx\n--ab\n\ny\n--ab--\n"},
        {"a multipart without boundary is one part", "Content-Type: multipart/mixed\n\n--b\n\nx\n--b--\n"},
        {"an enclosed message", "Content-Type: multipart/mixed; boundary=o\n\n--o\n\ntext\n--o\n"
                                "Content-Type: message/rfc822\n\nSubject: inner\nContent-Type: multipart/mixed; "
                                "boundary=i\n\n--i\n\na\n--i\n\nb\n--i--\n--o--\n"},
        {"an enclosed message as the whole body", "Content-Type: message/rfc822\n\nSubject: inner\n\nhi\n"},
        {"a digest's parts are messages",
         "Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: one\n\n1\n--d\n\nSubject: two\n\n2\n"
         "--d\nContent-Type: text/plain\n\n3\n--d--\n"},
        {"folded Content-Type and quoted boundary",
         "Content-Type: multipart/mixed;\n\tboundary=\"q\\\"q\"\n\n--q\"q\n\na\n--q\"q\n\nb\n--q\"q--\n"},
        {"a second Content-Type field", "Content-Type: text/plain\nContent-Type: multipart/mixed; boundary=b\n\n"
                                        "--b\n\nx\n--b--\n"},
        {"a part with no blank line after its header",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n--b\n\nx\n--b--\n"},
        {"a truncated message", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b\nContent-Type: multipart/mixed; "
                                "boundary=c\n\n--c\n"},
        {"a delimiter at the very end", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b\n"},
        {"a delimiter without line end at the end", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b"},
        {"a delimiter and a blank line at the end", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b\n\n"},
        {"a delimiter and a header at the end",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b\nContent-Type: text/plain\n"},
        {"an empty enclosed message", "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: message/rfc822\n\n"
                                      "--b\n\nx\n--b--\n"},
        {"a line that is no field", "From: a@example.org\nno field here\nContent-Type: multipart/mixed; boundary=b\n\n"
                                    "--b\n\nx\n--b--\n"},
        {"a part without Content-Type ends at a delimiter",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nX-A: 1\n--b\n\nx\n--b--\n"},
        {"a part's line that is no field", "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n"
                                           "no field\n--b\n\nx\n--b--\n"},
        {"NUL bytes in the Content-Type", std::string("Content-Type: multipart/mixed; bo\0\0undary=\"b\"\n\n--b\n\nx\n--b--\n",
                                                      60)},
        {"nested ten deep", nested(10, "\r\n")},
        {"many siblings", siblings(300)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scannedParts(c.bytes), treeEntities(c.bytes));
    }
    // The test data files are checked the same way, after the hand-written cases.
    for (const auto& path : mimetest::fixtureFiles()) {
        SCOPED_TRACE(path);
        const std::string bytes = mimetest::readFile(path);
        EXPECT_EQ(scannedParts(bytes), treeEntities(bytes));
    }
}

TEST(MimeLimits, AgreesWithTheParserOnRealMail) {
    std::vector<std::string> files = mimetest::listDir(mimetest::corpusDir());
    // With an empty corpus, the macro either fails the test when the corpus is required, or skips
    // it with a message.
    FA_NEED_CORPUS(!files.empty());
    for (const auto& path : files) {
        SCOPED_TRACE(path);
        const std::string bytes = mimetest::readFile(path);
        EXPECT_EQ(scannedParts(bytes), treeEntities(bytes));
    }
}

TEST(MimeLimits, StopsJustPastEachLimit) {
    OvMsgMimeLimits limits;
    // The part count includes the root: siblings(9) holds 10 entities, equal to the limit of 10,
    // and siblings(10) holds 11. A limit therefore breaks only when it is exceeded.
    limits.parts = 10;
    limits.nesting = 5;
    limits.headerField = 100;
    limits.headerBlock = 300;
    const std::string field90 = "X-Pad: " + std::string(90 - 8, 'p') + "\n";  // 90 bytes with its line end
    // "X-Long: " is 8 bytes, so 91 a's and the LF make a 100-byte field, at the limit, while 92
    // make 101. Three 90-byte fields and a 30-byte X-End field fill the block to exactly 300, the
    // blank line not counted, and one more e makes 301. The folded field is 131 bytes, though
    // neither of its lines reaches 100.
    const struct {
        const char* name;
        std::string bytes;
        OvMsgLimit broken;
    } cases[] = {
        {"parts at the limit", siblings(9), OvMsgLimit::None},  // 9 parts and the root
        {"parts past it", siblings(10), OvMsgLimit::Parts},
        {"nesting at the limit", nested(5), OvMsgLimit::None},
        {"nesting past it", nested(6), OvMsgLimit::Nesting},
        {"enclosed messages count as nesting",
         "Content-Type: message/rfc822\n\nContent-Type: message/rfc822\n\nContent-Type: message/rfc822\n\n"
         "Content-Type: message/rfc822\n\nContent-Type: message/rfc822\n\nContent-Type: message/rfc822\n\nx\n",
         OvMsgLimit::Nesting},
        {"a field at the limit", "X-Long: " + std::string(100 - 9, 'a') + "\n\nbody\n", OvMsgLimit::None},
        {"a field past it", "X-Long: " + std::string(100 - 8, 'a') + "\n\nbody\n", OvMsgLimit::HeaderField},
        {"folded lines are one field", "X-Long: " + std::string(60, 'a') + "\n " + std::string(60, 'b') + "\n\nx\n",
         OvMsgLimit::HeaderField},
        {"a part's field counts too",
         "Content-Type: multipart/mixed; boundary=b\n\n--b\nX-Long: " + std::string(120, 'a') + "\n\nx\n--b--\n",
         OvMsgLimit::HeaderField},
        {"a block at the limit", field90 + field90 + field90 + "X-End: " + std::string(30 - 8, 'e') + "\n\nx\n",
         OvMsgLimit::None},
        {"a block past it", field90 + field90 + field90 + "X-End: " + std::string(31 - 8, 'e') + "\n\nx\n",
         OvMsgLimit::HeaderBlock},
        {"a body line is no header", "Subject: s\n\n" + std::string(5000, 'b') + "\n", OvMsgLimit::None},
    };
    // Each case checks only which limit the scan reports as broken.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(OvMsg_CheckMimeLimits(c.bytes.data(), c.bytes.size(), limits).broken, c.broken);
    }
}

// 200000 siblings give 200001 entities, far past the default part limit. The count reported is
// that limit plus one, the first value past it.
TEST(MimeLimits, StopsEarlyOnAMillionParts) {
    // The scan stops where the limit broke: it does not read on through the rest.
    const std::string bytes = siblings(200000);
    OvMsgMimeShape shape = OvMsg_CheckMimeLimits(bytes.data(), bytes.size(), OvMsgMimeLimits());
    EXPECT_EQ(shape.broken, OvMsgLimit::Parts);
    EXPECT_EQ(shape.parts, OvMsgMimeLimits().parts + 1);
}

}  // namespace
