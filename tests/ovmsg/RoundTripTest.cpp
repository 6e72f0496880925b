// Write-back of parsed messages: unchanged bytes stay exact, changed ones stay valid.
#include "MimeTestUtil.h"
#include "msgu.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <random>

using namespace mimetest;

namespace {

// Parse, write back unchanged, and put a header on and take it off again: both writes must
// give the input back byte for byte, and the walk must end.
void expectExactRoundTrip(const std::string& name, const std::string& in) {
    MessagePtr m = parse(in);
    ASSERT_TRUE(m) << name;
    // EXPECT_TRUE on == reports a mismatch without printing both strings, which can be whole
    // messages.
    EXPECT_TRUE(write(m.get()) == in) << name << ": unchanged write-back differs";
    // walk stops at 100000 entities, so a looping nextEntity chain still ends. A non-empty walk
    // shows the root was reached.
    EXPECT_FALSE(walk(m.get()).empty()) << name;
    OvMsgEntity* root = m->rootEntity();
    ASSERT_NE(root, nullptr) << name;
    // The field is added, found in the written bytes, then removed. After that the write must
    // equal the input again, so taking off the only changed field restores the received bytes.
    ASSERT_TRUE(msgu::setHeader(root, "X-kolm-reprocess-rules", "17", nullptr)) << name;
    std::string marked = write(m.get());
    EXPECT_NE(marked.find("X-kolm-reprocess-rules: 17"), std::string::npos) << name;
    EXPECT_EQ(root->removeHeader("X-kolm-reprocess-rules"), OVMSG_OK) << name;
    EXPECT_TRUE(write(m.get()) == in) << name << ": write-back after mark and unmark differs";
}

// Builds levels multiparts, each the only part of the one above, around one text leaf. close is
// built by prepending, so the innermost delimiter comes first. With 100 levels, the tree holds 101
// entities.
std::string nestedMessage(int levels) {
    std::string head = "From: a@example.org\nSubject: deep\nMIME-Version: 1.0\n";
    std::string open, close;
    for (int i = 0; i < levels; ++i) {
        open += "Content-Type: multipart/mixed; boundary=\"lvl" + std::to_string(i) + "\"\n\n--lvl" +
                std::to_string(i) + "\n";
        close = "\n--lvl" + std::to_string(i) + "--\n" + close;
    }
    // The text has no line end of its own: the leading LF of the first close delimiter ends it.
    return head + open + "Content-Type: text/plain\n\ninnermost text" + close;
}

std::string bigAttachmentMessage(size_t bytes) {
    // A fixed seed gives the same attachment bytes on every run.
    std::mt19937 gen(42);
    std::string raw(bytes, '\0');
    for (char& c : raw) c = static_cast<char>(gen());
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string enc;
    size_t col = 0;
    // Only whole 3-byte groups are encoded, each giving four characters, so a remainder of one or
    // two bytes is left out and no padding is written.
    for (size_t i = 0; i + 2 < raw.size(); i += 3) {
        uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
        for (int k = 18; k >= 0; k -= 6) enc.push_back(b64[(v >> k) & 63]);
        // A CRLF follows every 19 groups, that is 76 characters, the longest base64 line MIME
        // allows.
        if ((col += 4) >= 76) {
            enc += "\r\n";
            col = 0;
        }
    }
    return "From: a@example.org\r\nSubject: big\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"big\"\r\n\r\n--big\r\nContent-Type: text/plain\r\n\r\n"
           "see attachment\r\n--big\r\nContent-Type: application/octet-stream; name=\"blob.bin\"\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n" +
           enc + "\r\n--big--\r\n";
}

}  // namespace

TEST(OvMsgRoundTrip, FixturesComeBackByteForByte) {
    std::vector<std::string> files = fixtureFiles();
    // At least 14 files must be found, so an empty or misplaced data directory fails instead of
    // passing with nothing checked.
    ASSERT_GE(files.size(), 14u);
    for (const std::string& f : files) expectExactRoundTrip(f, readFile(f));
}

TEST(OvMsgRoundTrip, CorpusComesBackByteForByte) {
    std::vector<std::string> files = listDir(corpusDir());
    FA_NEED_CORPUS(!files.empty());
    for (const std::string& f : files) {
        expectExactRoundTrip(f, readFile(f));
        // Every part listed for the report belongs to the message.
        MessagePtr m = parse(readFile(f));
        // Each part the listing reports must be an entity of this same message and carry a content
        // type.
        for (const OvMsgPartInfo& p : OvMsg_ListParts(m.get())) {
            EXPECT_TRUE(msgu::existEntity(m.get(), p.entity)) << f << " part " << p.path;
            EXPECT_FALSE(p.contentType.empty()) << f << " part " << p.path;
        }
    }
}

TEST(OvMsgRoundTrip, CorpusEditedEverywhereKeepsItsStructure) {
    std::vector<std::string> files = fixtureFiles();
    for (const std::string& f : listDir(corpusDir())) files.push_back(f);
    for (const std::string& f : files) {
        const std::string in = readFile(f);
        MessagePtr m = parse(in);
        std::vector<OvMsgPartInfo> before = OvMsg_ListParts(m.get());
        // A field on every entity: every header block is written anew, every body kept.
        for (OvMsgEntity* e : walk(m.get())) ASSERT_EQ(e->addHeader(-1, "X-Seen", "yes", nullptr), 1) << f;
        std::string out = write(m.get());
        // The expected ending is CRLF if any CRLF appears. It is checked only when the input uses
        // that one ending throughout, since mixed input has no single convention to keep.
        const bool crlf = in.find("\r\n") != std::string::npos;
        if (uniformLineEnds(in, crlf)) {
            EXPECT_TRUE(uniformLineEnds(out, crlf)) << f;
        }
        MessagePtr again = parse(out);
        std::vector<OvMsgPartInfo> after = OvMsg_ListParts(again.get());
        ASSERT_EQ(after.size(), before.size()) << f;
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(after[i].path, before[i].path) << f;
            EXPECT_EQ(after[i].contentType, before[i].contentType) << f;
            EXPECT_EQ(after[i].fileName, before[i].fileName) << f;
            // Leaf contents are the received bytes.
            if (before[i].contentType.compare(0, 10, "multipart/") != 0 && before[i].contentType != "message/rfc822") {
                EXPECT_EQ(after[i].size, before[i].size) << f << " part " << before[i].path;
            }
        }
        // Every entity read back carries the added field, so no header block was dropped in the
        // write.
        for (OvMsgEntity* e : walk(again.get())) EXPECT_EQ(headerValue(e, "X-Seen"), "yes") << f;
    }
}

TEST(OvMsgRoundTrip, MalformedInputIsKeptAsItCame) {
    const std::vector<std::string> inputs = {
        "",
        "\n",
        "no header at all, just text",
        "Subject: only headers without blank line",
        "Subject: x\r\n\r\n",
        "Content-Type: multipart/mixed\n\nno boundary parameter\n",
        "Content-Type: multipart/mixed; boundary=x\n\n--x\nContent-Type: text/plain\n\nnever closed",
        "Content-Type: multipart/mixed; boundary=x\n\n--x--\n",
        "Content-Type: message/rfc822\n\n",
        "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\n!!!not base64@@@\n",
        "Subject: =?utf-8?B?broken\n\nbody",
        "Subject: =?no-such-charset?Q?x?=\n\nbody",
        std::string("Subject: nul\0byte\r\n\r\nbody\0tail", 28),
        "\xff\xfe\x00\x01 binary junk \x80\x81",
    };
    // Each input must come back byte for byte, both unchanged and after a field is set and
    // removed.
    for (const std::string& in : inputs) expectExactRoundTrip("malformed input", in);

    // A nested multipart that reuses its parent's boundary: the bytes cannot be split the way
    // GMime split them, so a changed message is written in the standard form instead.
    const std::string same =
        "Content-Type: multipart/mixed; boundary=\"a\"\n\n--a\nContent-Type: multipart/mixed; boundary=\"a\"\n\n"
        "--a\n\ninner\n--a--\n--a--\n";
    MessagePtr m = parse(same);
    EXPECT_EQ(write(m.get()), same);
    ASSERT_TRUE(msgu::setHeader(m->rootEntity(), "Subject", "changed", nullptr));
    std::string out = write(m.get());
    // After the change, the message is written in bare LF, the input's own ending, and reads back
    // with as many entities as before.
    EXPECT_TRUE(uniformLineEnds(out, false));
    MessagePtr again = parse(out);
    EXPECT_EQ(walk(again.get()).size(), walk(m.get()).size());
    EXPECT_EQ(headerValue(again->rootEntity(), "Subject"), "changed");
}

TEST(OvMsgRoundTrip, DeepNestingIsWalkedAndWritten) {
    const std::string in = nestedMessage(100);
    MessagePtr m = parse(in);
    ASSERT_TRUE(m);
    EXPECT_EQ(write(m.get()), in);
    std::vector<OvMsgEntity*> all = walk(m.get());
    ASSERT_EQ(all.size(), 101u);  // root (multipart) + 99 nested multiparts + the text
    OvMsgEntity* innermost = all.back();
    EXPECT_EQ(innermost->attachmentNameInfo().contentType, "text/plain");
    std::vector<OvMsgPartInfo> parts = OvMsg_ListParts(m.get());
    ASSERT_EQ(parts.size(), 100u);
    // The listing has one part fewer than the walk's 101 entities, and its last path holds 99
    // dots.
    EXPECT_EQ(std::count(parts.back().path.begin(), parts.back().path.end(), '.'), 99);

    // Changing the innermost header re-writes the path to it and nothing else.
    ASSERT_TRUE(msgu::setHeader(innermost, "Content-Description", "changed", nullptr));
    std::string out = write(m.get());
    std::string expected = in;
    // The new field goes just before the blank line that ends the innermost header, after
    // "Content-Type: text/plain". Every other byte, outer headers included, is expected as it
    // came.
    size_t at = expected.find("\n\ninnermost text");
    expected.insert(at, "\nContent-Description: changed");
    EXPECT_EQ(out, expected);
}

TEST(OvMsgRoundTrip, TwoMegabyteAttachmentIsKeptExactly) {
    const std::string in = bigAttachmentMessage(2 * 1024 * 1024);
    MessagePtr m = parse(in);
    ASSERT_TRUE(m);
    EXPECT_TRUE(write(m.get()) == in);
    std::vector<OvMsgPartInfo> parts = OvMsg_ListParts(m.get());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].fileName, "blob.bin");
    EXPECT_GT(parts[1].size, 2u * 1024 * 1024);
    // A changed subject leaves the attachment's bytes as they were.
    ASSERT_TRUE(msgu::setHeader(m->rootEntity(), "Subject", "bigger", nullptr));
    std::string out = write(m.get());
    // "bigger" is 3 bytes longer than "big", so a size grown by exactly 3 means only the Subject
    // value changed.
    EXPECT_EQ(out.size(), in.size() + 3);
    // From the attachment's delimiter to the end, output and input are identical.
    EXPECT_EQ(out.substr(out.find("--big\r\nContent-Type: application")), in.substr(in.find("--big\r\nContent-Type: application")));
}

TEST(OvMsgRoundTrip, ChangedPartLeavesOtherPartsExact) {
    const std::string in = fixture("mixed-attachments.eml");
    MessagePtr m = parse(in);
    ASSERT_TRUE(m);
    OvMsgEntity* html = nullptr;
    // The last text/html entity in walk order is the one replaced.
    for (OvMsgEntity* e : walk(m.get()))
        if (e->attachmentNameInfo().contentType == "text/html") html = e;
    ASSERT_NE(html, nullptr);
    const std::string text = "<p>neu: \xc3\xa4</p>\n";
    OvMsgResourceLocator* loc = OvMsg_CreateResourceLocator(text.data(), 1, text.size(), text.size(), 0);
    ASSERT_EQ(html->SetContent(loc, "text/html", "utf-8", "quoted-printable"), OVMSG_OK);
    std::string out = write(m.get());
    ASSERT_TRUE(uniformLineEnds(out, true));
    // Everything from the PDF part on is untouched.
    const std::string tail = in.substr(in.find("\r\n--mixed-b\r\nContent-Type: application/pdf"));
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    MessagePtr again = parse(out);
    std::vector<OvMsgPartInfo> a = OvMsg_ListParts(m.get()), b = OvMsg_ListParts(again.get());
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].path, b[i].path);
        EXPECT_EQ(a[i].contentType, b[i].contentType);
    }
    // The new body is quoted-printable, with the bytes C3 A4 written as =C3=A4, and its fields end
    // in CR LF.
    EXPECT_NE(out.find("Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n<p>neu: =C3=A4</p>"),
              std::string::npos);
}

TEST(OvMsgRoundTrip, ChangesKeepTheInputLineEnding) {
    for (const char* name : {"plain-lf.eml", "plain-crlf.eml", "missing-close-boundary.eml"}) {
        const std::string in = fixture(name);
        const bool crlf = in.find("\r\n") != std::string::npos;
        MessagePtr m = parse(in);
        OvMsgEntity* root = m->rootEntity();
        OvMsgHeaderField* subject = root->findHeader("Subject", 1);
        ASSERT_NE(subject, nullptr);
        // The value is long enough to need several encoded words and folds.
        ASSERT_EQ(subject->setValue("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe9\x95\xb7\xe3\x81\x84 subject "
                                    "that is long enough to need several encoded words and folds",
                                    "utf-8"),
                  OVMSG_OK);
        EXPECT_EQ(root->addHeader(-1, "X-Added", "value", nullptr), 1);
        std::string out = write(m.get());
        EXPECT_TRUE(uniformLineEnds(out, crlf)) << name;
        // The header is measured up to its first blank line in the input's ending, and no line
        // there may exceed 78 characters.
        EXPECT_LE(longestLine(out.substr(0, out.find(crlf ? "\r\n\r\n" : "\n\n"))), 78u) << name;
    }
}

TEST(OvMsgRoundTrip, MissingCloseDelimiterIsAddedOnlyWhenThePartsChange) {
    const std::string in = fixture("missing-close-boundary.eml");
    MessagePtr m = parse(in);
    ASSERT_TRUE(m);
    ASSERT_TRUE(msgu::setHeader(m->rootEntity(), "Subject", "header only", nullptr));
    EXPECT_EQ(write(m.get()).find("--trunc--"), std::string::npos);
    // A part copied from a CR LF message arrives in this message's bare-LF convention.
    MessagePtr other = parse(fixture("mixed-attachments.eml"));
    OvMsgEntity* pdf = nullptr;
    for (OvMsgEntity* e : walk(other.get()))
        if (e->attachmentNameInfo().fileName == "report.pdf") pdf = e;
    ASSERT_NE(pdf, nullptr);
    // A part taken from another parsed message is appended. After that, the close delimiter is
    // written, and the whole output is in bare LF, the ending of this message.
    ASSERT_EQ(m->rootEntity()->insertChildEntity(pdf, -1), OVMSG_OK);
    std::string out = write(m.get());
    EXPECT_NE(out.find("\n--trunc--\n"), std::string::npos);
    EXPECT_TRUE(uniformLineEnds(out, false));
    MessagePtr again = parse(out);
    EXPECT_EQ(OvMsg_ListParts(again.get()).size(), 3u);
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer, detected through GCC's macro or Clang's __has_feature, the memory bounds
// below are not checked.
#define FA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FA_UNDER_ASAN 1
#endif
#endif

TEST(OvMsgRoundTrip, FiftyMegabyteMessageInProportionalMemory) {
    const std::string in = largeMessage(50u * 1024 * 1024);

    // uordblks is glibc's count of bytes in allocated chunks. It is read before the parse, after
    // it, and after the writes.
    size_t before = mallinfo2().uordblks;
    MessagePtr m = parse(in);
    ASSERT_TRUE(m);
    size_t afterParse = mallinfo2().uordblks;
    std::string out = write(m.get());
    EXPECT_TRUE(out == in);
    ASSERT_TRUE(msgu::setHeader(m->rootEntity(), "Subject", "still large", nullptr));
    out = write(m.get());
    // "still large" is 6 bytes longer than "large", the Subject largeMessage writes.
    EXPECT_EQ(out.size(), in.size() + 6);
    size_t afterWrite = mallinfo2().uordblks;
#ifndef FA_UNDER_ASAN
    // The parsed message holds one copy of the input plus its structure; the written one more.
    EXPECT_LT(afterParse - before, in.size() + in.size() / 4);
    EXPECT_LT(afterWrite - before, 2 * in.size() + in.size() / 4);
#else
    (void)before;
    (void)afterParse;
    (void)afterWrite;
#endif
}
