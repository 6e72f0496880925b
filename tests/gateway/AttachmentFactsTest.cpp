// Guards what attachment rules see of a message's parts: file names decoded from every header
// form, shown as a mail program shows them and with the extensions the receiving system acts on;
// the declared type beside the type the content really is; the decoded size; and parts that
// cannot be decoded kept as unscannable with a reason instead of being guessed at or dropped.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AttachmentFacts.h"
#include "AttachmentName.h"
#include "FileType.h"
#include "OvMsg.h"
#include "support/SampleFiles.h"
#include "support/StatusCheck.h"

namespace {

using samplefiles::base64;
using samplefiles::elfHeader;
using samplefiles::peHeader;
using samplefiles::pngHeader;
using spooltest::isOk;

// Spliced into names so the displayed form reverses the text that follows it, while the stored
// bytes, and so the extension a system acts on, stay in their original order.
const std::string kRlo = "\xE2\x80\xAE";  // U+202E RIGHT-TO-LEFT OVERRIDE

// One body part for multipart: the headers go in verbatim, so each test controls every header
// form, and the body is placed raw with no transfer encoding applied here.
struct Part {
    std::string headers;  // each line ending in CR LF
    std::string body;
};

// Wraps the parts in a fixed multipart/mixed envelope with boundary BOUND. The preamble line
// before the first delimiter is not a part. Each part gets its delimiter, its headers, the blank
// line that ends them, and its body followed by CR LF; the closing delimiter ends the message.
std::string multipart(const std::vector<Part>& parts) {
    std::string m =
        "From: a@example.org\r\nTo: b@example.org\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"BOUND\"\r\n\r\npreamble\r\n";
    for (const Part& p : parts)
        m += "--BOUND\r\n" + p.headers + "\r\n" + p.body + "\r\n";
    return m + "--BOUND--\r\n";
}

// Lets unique_ptr free parsed messages through the library's own delete call, so a message is
// released however a test ends.
struct MessageDeleter {
    void operator()(OvMsgMailMessage* m) const { OvMsg_DeleteMailMessage(m); }
};
using Message = std::unique_ptr<OvMsgMailMessage, MessageDeleter>;

// Parses the bytes with a fixed sender and one recipient. A null result is recorded as a non-fatal
// failure with the error code, and the function still returns the empty Message.
Message parse(const std::string& bytes) {
    int error = 0;
    Message m(OvMsg_ParseMailMessage(bytes.data(), bytes.size(), "a@example.org", {"b@example.org"}, &error));
    EXPECT_NE(m.get(), nullptr) << error;
    return m;
}

class AttachmentFactsTest : public ::testing::Test {
protected:
    // Opens the detector once per test; a failure aborts the test because factsOf hands this
    // detector to attachmentFacts.
    void SetUp() override { ASSERT_TRUE(isOk(gw::FileTypeDetector::open("", _detector))); }

    // Parses into a member rather than a local, so the message stays alive until the next call or
    // the end of the test. keepContent defaults off and detectTypes on; later tests pass explicit
    // values to turn each one around.
    std::vector<gw::PartFacts> factsOf(const std::string& bytes, bool keepContent = false, bool detectTypes = true) {
        // Reassigning frees the previous message through MessageDeleter before the new one is
        // kept.
        _msg = parse(bytes);
        gw::AttachmentFactsOptions options;
        options.keepContent = keepContent;
        options.detectTypes = detectTypes;
        return gw::attachmentFacts(_msg.get(), _detector.get(), options);
    }

    std::unique_ptr<gw::FileTypeDetector> _detector;
    Message _msg;
};

// Each case gives the raw name, how it is displayed, whether direction controls were seen, and the
// extensions read in stored byte order. Trailing dots and spaces are dropped before splitting, so
// "x.exe. . " yields exe. The empty segment in a..tar.GZ yields nothing, case is kept, and dots
// inside directory parts such as temp.d do not count.
TEST(AttachmentName, ExtensionsComeFromTheStoredOrderWithoutTrailingDotsOrControls) {
    struct Case {
        std::string stored;
        std::string displayed;
        bool controls;
        std::vector<std::string> extensions;
    };
    // The last case combines bytes that are not UTF-8 with an override: the displayed form is then
    // left equal to the stored one, yet the control is still flagged.
    const Case cases[] = {
        {"invoice.pdf.exe", "invoice.pdf.exe", false, {"pdf", "exe"}},
        {"x.exe.", "x.exe.", false, {"exe"}},
        {"x.exe ", "x.exe ", false, {"exe"}},
        {"x.exe. . ", "x.exe. . ", false, {"exe"}},
        {"report", "report", false, {}},
        {".exe", ".exe", false, {"exe"}},
        {"a..tar.GZ", "a..tar.GZ", false, {"tar", "GZ"}},
        {"C:\\temp.d\\setup.exe", "C:\\temp.d\\setup.exe", false, {"exe"}},
        // Shown as a picture, opened as a program.
        {"invoice" + kRlo + "gpj.exe", "invoiceexe.jpg", true, {"exe"}},
        {"x." + kRlo + "exe", "x.exe", true, {"exe"}},
        // An isolate reverses no Latin letters, yet its controls are flagged all the same.
        {std::string("doc\xE2\x81\xA7") + "fdp.scr\xE2\x81\xA9", "docfdp.scr", true, {"scr"}},
        // Right-to-left text needs no control to be shown reversed, and is not flagged.
        {"\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.txt", "\xD7\x9D\xD7\x95\xD7\x9C\xD7\xA9.txt", false, {"txt"}},
        // Bytes that are not UTF-8 are carried as they are.
        {"caf\xE9.exe", "caf\xE9.exe", false, {"exe"}},
        {"caf\xE9" + kRlo + "gpj.exe", "caf\xE9" + kRlo + "gpj.exe", true, {"exe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const gw::AttachmentName n = gw::readAttachmentName(c.stored);
        EXPECT_EQ(n.stored, c.stored);
        EXPECT_EQ(n.displayed, c.displayed);
        EXPECT_EQ(n.directionControls, c.controls);
        EXPECT_EQ(n.extensions, c.extensions);
        // lastExtension must agree with the back of extensions, and must be an empty string when
        // there is none, as for report.
        EXPECT_EQ(n.lastExtension(), c.extensions.empty() ? std::string() : c.extensions.back());
    }
}

// Every header form must yield the same kind of decoded stored name and be flagged as a named
// attachment. When both filename and name are present, filename wins.
TEST_F(AttachmentFactsTest, NamesAreDecodedFromEveryHeaderForm) {
    struct Case {
        const char* form;
        std::string headers;
        std::string stored;
    };
    // A Content-Type with no name, so in those cases the name can only come from
    // Content-Disposition.
    const std::string octet = "Content-Type: application/octet-stream\r\n";
    // In the continued RFC 2231 case only the segments marked with * are percent-decoded; the
    // quoted last segment is joined as it is. The Latin-1 names are expected back as UTF-8.
    // Adjacent encoded words join without the space between them. Plain continuations are joined
    // before the encoded word they split is decoded.
    const Case cases[] = {
        {"disposition filename", octet + "Content-Disposition: attachment; filename=\"plain.pdf\"\r\n", "plain.pdf"},
        {"content-type name only", "Content-Type: application/octet-stream; name=\"typed.pdf\"\r\n", "typed.pdf"},
        {"filename wins over name",
         "Content-Type: application/octet-stream; name=\"typed.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"chosen.exe\"\r\n",
         "chosen.exe"},
        {"RFC 2231 continued with a charset",
         octet + "Content-Disposition: attachment;\r\n filename*0*=utf-8''%D0%9E%D1%82%D1%87%D1%91%D1%82;\r\n"
                 " filename*1*=%20%D0%B7%D0%B0;\r\n filename*2=\" May.docx\"\r\n",
         "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82 \xD0\xB7\xD0\xB0 May.docx"},
        {"RFC 2231 single with a language",
         octet + "Content-Disposition: attachment; filename*=iso-8859-1'fr'r%E9sum%E9.pdf\r\n",
         "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"encoded word",
         "Content-Type: application/zip; name=\"=?UTF-8?B?0YHRh9GR0YIuemlw?=\"\r\n"
         "Content-Disposition: attachment\r\n",
         "\xD1\x81\xD1\x87\xD1\x91\xD1\x82.zip"},
        {"encoded words in two charsets",
         octet + "Content-Disposition: attachment; filename=\"=?ISO-8859-1?Q?r=E9sum=E9?= =?UTF-8?Q?.p?=\r\n"
                 " =?UTF-8?Q?df?=\"\r\n",
         "r\xC3\xA9sum\xC3\xA9.pdf"},
        {"encoded word split across plain continuations",
         octet + "Content-Disposition: attachment;\r\n filename*0=\"=?UTF-8?B?0J7RgtGH\";\r\n"
                 " filename*1=\"0ZHRgi54bHN4?=\"\r\n",
         "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.xlsx"},
        {"right-to-left override",
         octet + "Content-Disposition: attachment; filename*=utf-8''invoice%E2%80%AEfdp.exe\r\n",
         "invoice" + kRlo + "fdp.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        // Each case is the message's only part, so facts holds exactly one row.
        const auto facts = factsOf(multipart({{c.headers, "content"}}));
        ASSERT_EQ(facts.size(), 1u);
        EXPECT_TRUE(facts[0].hasName);
        EXPECT_TRUE(facts[0].attachment);
        EXPECT_EQ(facts[0].name.stored, c.stored);
    }
}

// Nine parts, one of them an enclosed message with its own part. Each row is checked for path,
// attachment flag, name, extensions, declared and detected type, description prefix and decoded
// size. Content is kept (the trailing true), so its length can be compared with the size.
TEST_F(AttachmentFactsTest, DeclaredAndDetectedTypesStandSideBySide) {
    const std::string text = "Dear customer,\r\nplease find the files attached.\r\n";
    // The decoded form of part 4's quoted-printable body: its trailing =0A becomes the LF, so
    // notes.size() is the expected decoded size.
    const std::string notes = "These notes are plain text, as the name says.\n";
    const std::string html = "<html><body><p>Hello</p></body></html>\r\n";
    const auto facts = factsOf(
        multipart({
            {"Content-Type: text/plain; charset=us-ascii\r\n", text},
            {"Content-Type: application/pdf; name=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n",
             base64(elfHeader())},
            {"Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"scan.pdf\"\r\n"
             "Content-Transfer-Encoding: base64\r\n",
             base64(peHeader())},
            {"Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"notes.txt\"\r\n"
             "Content-Transfer-Encoding: quoted-printable\r\n",
             "These notes are plain text, as the name says.=0A"},
            {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
             "filename=\"invoice.pdf.exe\"\r\n"
             "Content-Transfer-Encoding: base64\r\n",
             base64(peHeader())},
            {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"x.exe.\"\r\n"
             "Content-Transfer-Encoding: base64\r\n",
             base64(elfHeader())},
            {"Content-Type: message/rfc822\r\n",
             "Subject: enclosed\r\nContent-Type: application/octet-stream; name=\"inner.bin\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" +
                 base64(elfHeader())},
            {"Content-Type: text/html; charset=us-ascii\r\n", html},
            {"Content-Type: image/png\r\nContent-Disposition: inline\r\nContent-Transfer-Encoding: base64\r\n",
             base64(pngHeader())},
        }),
        true);
    // path is the part's dotted position. 7.1 is the first part inside the enclosed message at
    // position 7. descriptionStart is only a prefix of the detector's description.
    struct Expect {
        const char* path;
        bool attachment;
        const char* stored;
        std::vector<std::string> extensions;
        const char* declared;
        const char* detected;
        const char* descriptionStart;
        size_t size;
    };
    const char* elf = "application/x-executable";
    const char* pe = "application/vnd.microsoft.portable-executable";
    const char* octet = "application/octet-stream";
    // Part 1 is nameless body text and not an attachment. The enclosed message at 7 contributes no
    // row of its own, only 7.1. Part 6 keeps "x.exe." as stored while its extensions drop the
    // trailing dot. 64 and 376 are the expected decoded lengths of the ELF and PE samples, and 33
    // that of the PNG sample.
    const Expect expected[] = {
        {"1", false, "", {}, "text/plain", "text/plain", "ASCII text", text.size()},
        {"2", true, "report.pdf", {"pdf"}, "application/pdf", elf, "ELF 64-bit LSB executable", 64},
        {"3", true, "scan.pdf", {"pdf"}, "application/pdf", pe, "PE32 executable", 376},
        {"4", true, "notes.txt", {"txt"}, "text/plain", "text/plain", "ASCII text", notes.size()},
        {"5", true, "invoice.pdf.exe", {"pdf", "exe"}, octet, pe, "PE32 executable", 376},
        {"6", true, "x.exe.", {"exe"}, octet, elf, "ELF 64-bit", 64},
        {"7.1", true, "inner.bin", {"bin"}, octet, elf, "ELF 64-bit", 64},
        // The message's text, not an attachment; a nameless inline picture is one.
        {"8", false, "", {}, "text/html", "text/html", "HTML document", html.size()},
        {"9", true, "", {}, "image/png", "image/png", "PNG image data, 1 x 1", 33},
    };
    // The counts are compared first, so the indexed loop cannot read past either array.
    ASSERT_EQ(facts.size(), sizeof expected / sizeof expected[0]);
    for (size_t i = 0; i < facts.size(); ++i) {
        const gw::PartFacts& f = facts[i];
        const Expect& e = expected[i];
        SCOPED_TRACE(e.path);
        EXPECT_EQ(f.path, e.path);
        EXPECT_EQ(f.attachment, e.attachment);
        // An empty expected name marks a nameless part, so hasName is expected false exactly
        // there.
        EXPECT_EQ(f.hasName, *e.stored != '\0');
        EXPECT_EQ(f.name.stored, e.stored);
        EXPECT_EQ(f.name.extensions, e.extensions);
        EXPECT_EQ(f.declaredType, e.declared);
        EXPECT_EQ(f.detected.mediaType, e.detected);
        // rfind with position 0 is a starts-with test, so the description may carry more detail
        // after the expected start.
        EXPECT_EQ(f.detected.description.rfind(e.descriptionStart, 0), 0u) << f.detected.description;
        EXPECT_EQ(f.decodedSize, e.size);
        EXPECT_EQ(f.content.size(), e.size);
        EXPECT_FALSE(f.unscannable) << f.unscannableReason;
    }
    // The decoded bytes equal the ELF sample byte for byte, so base64 decoding round-trips and
    // keepContent keeps the decoded form.
    EXPECT_EQ(facts[1].content, elfHeader());
    // Seven rows are flagged attachment: parts 2 to 6, 7.1 and 9.
    EXPECT_EQ(gw::attachmentCount(facts), 7u);
}

// Each body that cannot be decoded must yield an unscannable part whose reason contains the
// expected phrase. The name, the declared type and a nonzero size stay, while the readable part
// after it is unaffected.
TEST_F(AttachmentFactsTest, ContentThatCannotBeDecodedIsUnscannableWithItsReason) {
    struct Case {
        const char* what;
        std::string headers;
        std::string body;
        const char* reason;
    };
    const std::string named = "Content-Type: application/octet-stream; name=\"a.exe\"\r\n";
    // The base64 cases differ in where decoding stops: a '!' mid-body, a five-character body whose
    // lone fifth character cannot complete a byte, and data after '=' padding. The uuencode case
    // expects the reason to quote the encoding's name.
    const Case cases[] = {
        {"a byte outside base64", named + "Content-Transfer-Encoding: base64\r\n", "TVqQAAMA!!!AAAEAAAA//8AALgA\r\n",
         "not base64"},
        {"base64 cut one character short", named + "Content-Transfer-Encoding: base64\r\n", "TVqQA\r\n", "cut short"},
        {"text after the padding", named + "Content-Transfer-Encoding: base64\r\n", "TVo=TVqQ\r\n",
         "after its padding"},
        {"a transfer encoding not read here", named + "Content-Transfer-Encoding: x-uuencode\r\n",
         "begin 644 a.exe\r\n#35H`\r\n`\r\nend\r\n", "'x-uuencode' is not one we decode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A second, readable part follows, to show that a failure in one part does not spoil its
        // neighbour.
        const auto facts = factsOf(multipart({{c.headers, c.body}, {"Content-Type: text/plain\r\n", "readable"}}));
        ASSERT_EQ(facts.size(), 2u);
        EXPECT_TRUE(facts[0].unscannable);
        EXPECT_NE(facts[0].unscannableReason.find(c.reason), std::string::npos) << facts[0].unscannableReason;
        // What needs no content is still there for the rules.
        EXPECT_EQ(facts[0].name.stored, "a.exe");
        EXPECT_EQ(facts[0].declaredType, "application/octet-stream");
        EXPECT_GT(facts[0].decodedSize, 0u);
        // Content that failed to decode is not typed, so the detected type stays empty.
        EXPECT_TRUE(facts[0].detected.mediaType.empty());
        // The next part is read as usual.
        EXPECT_FALSE(facts[1].unscannable);
        EXPECT_EQ(facts[1].detected.mediaType, "text/plain");
    }
}

// A message whose top-level body is itself a named pdf, with no multipart, is reported as one
// attachment at path 1.
TEST_F(AttachmentFactsTest, ASinglePartMessageIsItsOwnCandidate) {
    const std::string single =
        "From: a@example.org\r\nMIME-Version: 1.0\r\nContent-Type: application/pdf; name=\"only.pdf\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        base64(peHeader());
    auto facts = factsOf(single);
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].path, "1");
    EXPECT_TRUE(facts[0].attachment);
    EXPECT_EQ(facts[0].detected.mediaType, "application/vnd.microsoft.portable-executable");
    // The earlier sample-based size check covers the size here, since only content is dropped when
    // keepContent is off.
    EXPECT_TRUE(facts[0].content.empty());  // not kept unless asked for

    // Without type detection the rest is the same.
    facts = factsOf(single, false, false);
    ASSERT_EQ(facts.size(), 1u);
    EXPECT_EQ(facts[0].name.stored, "only.pdf");
    // The decoded length of the same PE sample as in the side-by-side test.
    EXPECT_EQ(facts[0].decodedSize, 376u);
    EXPECT_TRUE(facts[0].detected.mediaType.empty());
    EXPECT_FALSE(facts[0].unscannable);
}

// Opening a database file that does not exist must give a permanent status whose text names the
// path, and must leave the out pointer null.
TEST(FileTypeDetector, ADatabaseThatCannotLoadIsAPermanentFailureNamingIt) {
    std::unique_ptr<gw::FileTypeDetector> detector;
    gw::Status s = gw::FileTypeDetector::open("/nonexistent/magic.mgc", detector);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.permanent());
    EXPECT_NE(s.text().find("/nonexistent/magic.mgc"), std::string::npos) << s.text();
    EXPECT_EQ(detector.get(), nullptr);
}

// Each thread has its own; one that ends hands its detector to the next thread instead of the
// next loading the database again (the milter runs a thread per connection).
TEST(FileTypeDetector, EachThreadHasItsOwnAndHandsItOn) {
    gw::Status s;
    gw::FileTypeDetector* mine = gw::FileTypeDetector::forThisThread(s);
    ASSERT_TRUE(isOk(s));
    ASSERT_NE(mine, nullptr);
    // A second call on the same thread returns the same detector.
    EXPECT_EQ(gw::FileTypeDetector::forThisThread(s), mine);
    gw::FileTypeDetector* theirs = nullptr;
    // Each thread is joined before the next starts, so the first helper thread has ended by the
    // time the second one asks.
    std::thread([&] { theirs = gw::FileTypeDetector::forThisThread(s); }).join();
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
    gw::FileTypeDetector* next = nullptr;
    std::thread([&] { next = gw::FileTypeDetector::forThisThread(s); }).join();
    EXPECT_EQ(next, theirs);
    gw::DetectedType t;
    // 12 is the length of "plain words\n". Both the handed-on detector and the main thread's one
    // must still work; t ends with the main thread's result, which is the one checked.
    ASSERT_TRUE(isOk(next->detect("plain words\n", 12, t)));
    ASSERT_TRUE(isOk(mine->detect("plain words\n", 12, t)));
    EXPECT_EQ(t.mediaType, "text/plain");
}

}  // namespace
