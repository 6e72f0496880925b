// Header fields: decoding in the charset of origin, RFC 2047 writing, folding, injection.
#include "MimeTestUtil.h"
#include "msgu.h"

#include <gtest/gtest.h>

using namespace mimetest;

namespace {

// Converts bytes in the named charset to UTF-8 with msgu::conv. When conversion fails, it fails
// the test but still returns whatever came out.
std::string utf8(const std::string& bytes, const char* charset) {
    std::string out;
    int err = 0;
    EXPECT_TRUE(msgu::conv(bytes.c_str(), charset, "utf-8", out, err, false)) << charset;
    return out;
}

}  // namespace


// Encoded words are decoded into the charset they name, and that charset is reported through the
// pointer; raw 8-bit or plain fields come back unchanged and report null.
TEST(OvMsgHeaderField, ValueComesInTheCharsetOfOrigin) {
    struct Case {
        const char* file;
        const char* field;
        std::string value;
        const char* charset;  // null: none reported
    };
    const Case cases[] = {
        {"plain-crlf.eml", "Subject", "Plain message", nullptr},
        {"eightbit-headers.eml", "Subject", "Gr\xc3\xbc\xc3\x9f" "e ohne Kodierung", nullptr},
        {"eightbit-headers.eml", "X-Latin", "caf\xe9", nullptr},
        {"subjects-mixed.eml", "From", "J\xf6rg <joerg@example.de>", "iso-8859-1"},
        {"subjects-mixed.eml", "Comment", "caf\xe9 cr\xe8me", "iso-8859-1"},
        // Several charsets: joined in UTF-8, the blank between encoded words dropped.
        {"subjects-mixed.eml", "Subject", "\xc3\x9c" "ber Gr\xc3\xbc\xc3\x9f" "e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", "utf-8"},
        {"alternative.eml", "Subject", "Gr\xc3\xbc\xc3\x9f" "e aus M\xc3\xbcnchen", "utf-8"},
        {"iso-2022-jp.eml", "Subject", "\x1b$BF|K\\8l$N7oL>$G$9\x1b(B", "ISO-2022-JP"},
    };
    for (const Case& c : cases) {
        MessagePtr m = parse(fixture(c.file));
        // Preset to a non-null string so that a null result proves the call wrote null.
        const char* cs = "preset";
        EXPECT_EQ(headerValue(m->rootEntity(), c.field, &cs), c.value) << c.file << " " << c.field;
        if (c.charset)
            EXPECT_STREQ(cs, c.charset) << c.file << " " << c.field;
        else
            EXPECT_EQ(cs, nullptr) << c.file << " " << c.field;
    }
    // A charset nobody knows is no failure: the value still comes back.
    MessagePtr m = parse(fixture("subjects-mixed.eml"));
    EXPECT_EQ(headerValue(m->rootEntity(), "Keywords"), "abc");
}

TEST(OvMsgHeaderField, AnUnknownCharsetIsReportedAsItCameWithItsBytes) {
    // Bytes no converter reads are handed on undecoded under their label, so that the reader's
    // own fallbacks run; ASCII words beside them do not make the value "several charsets".
    struct Case {
        const char* name;
        std::string value;
        std::string bytes;
        const char* charset;
    };
    const Case cases[] = {
        {"alone", "=?x-no-such?B?1tDOxA==?=", "\xd6\xd0\xce\xc4", "x-no-such"},
        {"after an ASCII word", "=?us-ascii?Q?Re:?= =?x-no-such?B?1tDOxA==?= end", "Re:\xd6\xd0\xce\xc4 end",
         "x-no-such"},
        {"a vendor label ICU lacks", "=?eucgb2312_cn?B?1tDOxA==?=", "\xd6\xd0\xce\xc4", "eucgb2312_cn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessagePtr m = parse("Subject: " + c.value + "\r\n\r\nbody\r\n");
        const char* cs = nullptr;
        // The encoded word is undone (base64 here, with "Re:" through Q), but its bytes are not
        // converted, and the label is reported just as written.
        EXPECT_EQ(headerValue(m->rootEntity(), "Subject", &cs), c.bytes);
        EXPECT_STREQ(cs, c.charset);
    }
    // Next to a word in a real second charset, the value is UTF-8 as before.
    MessagePtr m = parse("Subject: =?utf-8?B?w5w=?= =?x-no-such?Q?abc?=\r\n\r\nbody\r\n");
    const char* cs = nullptr;
    EXPECT_EQ(headerValue(m->rootEntity(), "Subject", &cs), "\xc3\x9c" "abc");
    // With a real second charset, the words are joined in UTF-8, and the unknown word's ASCII
    // bytes pass through.
    EXPECT_STREQ(cs, "utf-8");
}

// setValue with a vendor label writes an encoded word under the standard name: x-sjis becomes
// Shift_JIS and eucgb2312_cn becomes GB2312, while cp949 stays as given.
TEST(OvMsgHeaderField, VendorLabelsAreWrittenUnderTheirStandardName) {
    struct Case {
        const char* label;
        std::string bytes;
        const char* written;
    } cases[] = {
        {"x-sjis", "\x93\xfa\x96{", "=?Shift_JIS?B?"},
        {"x-gbk", "\xd6\xd0\xce\xc4", "=?GBK?B?"},
        {"eucgb2312_cn", "\xd6\xd0\xce\xc4", "=?GB2312?B?"},
        {"cp949", "\x8c\x63", "=?cp949?B?"},  // readers know it: kept
        {"Shift_JIS", "\x93\xfa\x96{", "=?Shift_JIS?B?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        MessagePtr m = parse("Subject: x\r\n\r\nbody\r\n");
        // Count 1 names the first Subject field.
        OvMsgHeaderField* f = m->rootEntity()->findHeader("Subject", 1);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->setValue(c.bytes.c_str(), c.label), OVMSG_OK);
        // rfind at position 0 can match only at the start, so this is a prefix test on the raw
        // field line.
        EXPECT_EQ(std::string(f->rawText()).rfind(std::string("Subject: ") + c.written, 0), 0u) << f->rawText();
    }
}

// Each value is set in its own charset and must come out as encoded words folded to 78 columns,
// all ASCII, with one kind of line end. It must also decode back to the same text, both from the
// field and after writing and parsing the message again.
TEST(OvMsgHeaderField, SetValueEncodesFoldsAndDecodesBack) {
    struct Case {
        const char* charset;
        std::string bytes;  // text in that charset
    };
    const Case cases[] = {
        {"utf-8", "[SPAM] \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe4\xbb\xb6\xe5\x90\x8d "
                  "with a long tail of ASCII words that goes well past one line of seventy-eight columns"},
        {"iso-8859-1", "[SPAM] Sch\xf6ne Gr\xfc\xdf" "e aus K\xf6ln und M\xfcnchen, \xe0 bient\xf4t"},
        {"ISO-2022-JP", "[SPAM] \x1b$BF|K\\8l$N7oL>$G$9!#D9$$7oL>$rJ#?t$N8l$KJ,$1$F=q$-$^$9!#\x1b(B"},
        {"Shift_JIS", "[SPAM] \x83\x56\x83\x74\x83\x67\x4a\x49\x53\x82\xcc\x8c\x8f\x96\xbc"},
        {"windows-1251", "[SPAM] \xcf\xf0\xe8\xe2\xe5\xf2 \xec\xe8\xf0"},
    };
    for (const Case& c : cases) {
        MessagePtr m = parse(fixture("plain-crlf.eml"));
        OvMsgHeaderField* f = m->rootEntity()->findHeader("Subject", 1);
        ASSERT_EQ(f->setValue(c.bytes.c_str(), c.charset), OVMSG_OK) << c.charset;
        std::string raw = f->rawText();
        EXPECT_LE(longestLine(raw), 78u) << c.charset << "\n" << raw;
        for (unsigned char ch : raw) EXPECT_LT(ch, 0x80) << c.charset;
        EXPECT_TRUE(uniformLineEnds(raw, true)) << c.charset;
        // Each encoded word of a stateful charset stands alone, so compare the text, not the bytes.
        const std::string text = utf8(c.bytes, c.charset);
        const char* cs = nullptr;
        std::string value = f->value(&cs);
        // value reports the charset given to setValue, spelling included.
        EXPECT_STREQ(cs, c.charset);
        EXPECT_EQ(utf8(value, c.charset), text) << c.charset << "\n" << raw;
        // The written message decodes to the same text after a new parse.
        MessagePtr again = parse(write(m.get()));
        EXPECT_EQ(utf8(headerValue(again->rootEntity(), "Subject"), c.charset), text) << c.charset;
    }
}

// An ASCII value needs no encoding and keeps the source's LF line end; a long one is folded at
// blanks within 78 columns.
TEST(OvMsgHeaderField, PlainValuesStayPlainAndFoldAtBlanks) {
    MessagePtr m = parse(fixture("plain-lf.eml"));
    OvMsgHeaderField* f = m->rootEntity()->findHeader("Subject", 1);
    ASSERT_EQ(f->setValue("[SPAM] Hello", "us-ascii"), OVMSG_OK);
    EXPECT_STREQ(f->rawText(), "Subject: [SPAM] Hello\n");
    std::string words;
    for (int i = 0; i < 40; ++i) words += "word" + std::to_string(i) + " ";
    ASSERT_EQ(f->setValue(words.c_str(), nullptr), OVMSG_OK);
    EXPECT_LE(longestLine(f->rawText()), 78u);
    // Folding adds nothing to the value: unfolded, it equals the words without the final blank.
    EXPECT_EQ(std::string(f->value(nullptr)) + " ", words);
    // No blank to fold at: the line still never passes 998 bytes.
    std::string block(3000, 'x');
    ASSERT_EQ(f->setValue(block.c_str(), nullptr), OVMSG_OK);
    EXPECT_LE(longestLine(f->rawText()), 998u);
}

// A CR or LF not followed by a blank would start a new field or the body, so setValue and
// addHeader refuse it, with or without a charset; a fold or a single trailing line end is
// accepted.
TEST(OvMsgHeaderField, LineBreaksThatAreNoFoldsAreRefused) {
    struct Case {
        std::string text;
        int rc;
    };
    const Case cases[] = {
        {"innocent\r\nBcc: victim@example.org", OVMSG_ERR_HEADER_INJECTION},
        {"innocent\nBcc: victim@example.org", OVMSG_ERR_HEADER_INJECTION},
        {"innocent\rBcc: victim@example.org", OVMSG_ERR_HEADER_INJECTION},
        {"innocent\r\n\r\nbody injected", OVMSG_ERR_HEADER_INJECTION},
        {"folded\r\n continuation", OVMSG_OK},
        {"folded\n\tcontinuation", OVMSG_OK},
        {"trailing line end\r\n", OVMSG_OK},
    };
    for (const Case& c : cases) {
        for (const char* charset : {static_cast<const char*>(nullptr), "utf-8"}) {
            MessagePtr m = parse(fixture("plain-lf.eml"));
            OvMsgEntity* root = m->rootEntity();
            OvMsgHeaderField* f = root->findHeader("Subject", 1);
            EXPECT_EQ(f->setValue(c.text.c_str(), charset), c.rc) << c.text;
            // addHeader gives nonzero exactly when the text is accepted.
            EXPECT_EQ(root->addHeader(-1, "X-Test", c.text.c_str(), charset) != 0, c.rc == OVMSG_OK) << c.text;
            std::string out = write(m.get());
            // Neither the injected header nor the injected body reaches the written message.
            EXPECT_EQ(out.find("\nBcc:"), std::string::npos);
            EXPECT_EQ(out.find("\nbody injected"), std::string::npos);
            // Whether the text was accepted or refused, the fixture's line ends stay uniform.
            EXPECT_TRUE(uniformLineEnds(out, false)) << c.text;
            if (c.rc != OVMSG_OK) {
                // A refused value leaves the field as parsed.
                EXPECT_STREQ(f->rawText(), "Subject: Bare LF line endings\n");
            }
        }
    }
}

TEST(OvMsgHeaderField, RawTextPrefixedByATagIsWrittenBack) {
    // What a direct subject tag does: raw text after the colon, tag in front, back in place.
    for (const char* name : {"plain-crlf.eml", "plain-lf.eml"}) {
        MessagePtr m = parse(fixture(name));
        OvMsgHeaderField* f = m->rootEntity()->findHeader("subject", 1);
        std::string raw = f->rawText();
        std::string rest = raw.substr(raw.find(':') + 1);
        // Only a trailing CRLF is cut; the LF fixture keeps its "\n", which setValue takes as a
        // trailing line end.
        if (rest.size() >= 2 && rest.compare(rest.size() - 2, 2, "\r\n") == 0) rest.resize(rest.size() - 2);
        int pos = 0;
        while (m->rootEntity()->headerAt(pos, 1) != f) ++pos;
        ASSERT_EQ(m->rootEntity()->headerAt(pos, 0)->setValue(("[SPAM]" + rest).c_str(), nullptr), OVMSG_OK);
        // rest starts with the blank after the colon, so the tag ends up followed by one space.
        EXPECT_EQ(headerValue(m->rootEntity(), "Subject").substr(0, 7), "[SPAM] ") << name;
    }
}

// Unknown or misspelled charset labels, bytes invalid in the named charset, and a null value each
// return an error. Each leaves the field, and the whole written message, byte for byte as parsed.
TEST(OvMsgHeaderField, BadCharsetsAreErrorsAndLeaveTheField) {
    MessagePtr m = parse(fixture("plain-crlf.eml"));
    OvMsgHeaderField* f = m->rootEntity()->findHeader("Subject", 1);
    const std::string before = f->rawText();
    EXPECT_EQ(f->setValue("caf\xc3\xa9", "x-no-such-charset"), OVMSG_ERR_UNKNOWN_CHARSET);
    EXPECT_EQ(f->setValue("caf\xc3\xa9", "utf 8"), OVMSG_ERR_UNKNOWN_CHARSET);
    EXPECT_EQ(f->setValue("caf\xff", "utf-8"), OVMSG_ERR_CONVERSION);
    EXPECT_EQ(f->setValue(nullptr, nullptr), OVMSG_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(f->rawText(), before);
    EXPECT_EQ(write(m.get()), fixture("plain-crlf.eml"));
}

TEST(OvMsgHeaderField, SetParameter) {
    MessagePtr m(OvMsg_CreateMailMessage(0));
    OvMsgEntity* root = m->rootEntity();
    ASSERT_EQ(root->addHeader(-1, "Content-Type", "", nullptr), 1);
    OvMsgHeaderField* ct = root->findHeader("Content-Type", 0);
    ASSERT_EQ(ct->setValue("text/html", nullptr), OVMSG_OK);
    ASSERT_EQ(ct->setParameter("charset", "iso-2022-jp", nullptr), OVMSG_OK);
    // A header added to a new message ends in CRLF.
    EXPECT_STREQ(ct->rawText(), "Content-Type: text/html; charset=iso-2022-jp\r\n");
    // Parameter names match regardless of case, and the replacement takes the spelling given here.
    ASSERT_EQ(ct->setParameter("CHARSET", "utf-8", nullptr), OVMSG_OK);
    // A value with a blank is written quoted.
    ASSERT_EQ(ct->setParameter("name", "two words.txt", nullptr), OVMSG_OK);
    EXPECT_STREQ(ct->value(nullptr), "text/html; CHARSET=utf-8; name=\"two words.txt\"");
    ASSERT_EQ(ct->setParameter("name", "\xe6\x97\xa5\xe6\x9c\xac.txt", "utf-8"), OVMSG_OK);
    // Given a charset, the name is encoded, and attachmentNameInfo reads it back as UTF-8.
    EXPECT_EQ(root->attachmentNameInfo().fileName, "\xe6\x97\xa5\xe6\x9c\xac.txt");
    // A line break in a value, a blank in a name and an unknown charset are each refused.
    EXPECT_EQ(ct->setParameter("x", "a\r\nInjected: yes", nullptr), OVMSG_ERR_HEADER_INJECTION);
    EXPECT_EQ(ct->setParameter("bad name", "v", nullptr), OVMSG_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(ct->setParameter("n", "v", "no-such-charset"), OVMSG_ERR_UNKNOWN_CHARSET);
}

TEST(OvMsgHeaderField, FindAddRemove) {
    MessagePtr m = parse("Received: one\r\nReceived: two\r\nSubject: s\r\n\r\nbody\r\n");
    OvMsgEntity* root = m->rootEntity();
    // Counting starts at 1; 0 also names the first field.
    EXPECT_EQ(headerValue(root, "received"), "one");
    // Names match regardless of case.
    EXPECT_STREQ(root->findHeader("RECEIVED", 0)->value(nullptr), "one");
    EXPECT_STREQ(root->findHeader("Received", 2)->value(nullptr), "two");
    EXPECT_EQ(root->findHeader("Received", 3), nullptr);
    // A null name finds nothing.
    EXPECT_EQ(root->findHeader(nullptr, 1), nullptr);

    // Index 0 puts the new field first.
    EXPECT_EQ(root->addHeader(0, "Message-ID", "<id@example.org>", nullptr), 1);
    EXPECT_STREQ(root->headerAt(0, 1)->headerName(), "Message-ID");
    // Names with a blank, a colon or 1000 bytes are refused with 0, while an empty value is
    // allowed.
    EXPECT_EQ(root->addHeader(-1, "Bad Name", "x", nullptr), 0);
    EXPECT_EQ(root->addHeader(-1, "Bad:Name", "x", nullptr), 0);
    EXPECT_EQ(root->addHeader(-1, std::string(1000, 'X').c_str(), "x", nullptr), 0);
    EXPECT_EQ(root->addHeader(-1, "X-Empty", "", nullptr), 1);
    // Three parsed fields plus Message-ID and X-Empty make five.
    EXPECT_EQ(root->headerCount(), 5);

    OvMsgHeaderField* kept = root->headerAt(0, 1);
    EXPECT_EQ(root->removeHeaderAt(0), OVMSG_OK);
    EXPECT_STREQ(kept->headerName(), "Message-ID");  // handed-out fields stay readable
    // An index past the last field gives OVMSG_ERR_NOT_FOUND.
    EXPECT_EQ(root->removeHeaderAt(17), OVMSG_ERR_NOT_FOUND);
    // removeHeader takes every field of that name (both Received lines here), so a second call
    // finds none.
    EXPECT_EQ(root->removeHeader("received"), OVMSG_OK);
    EXPECT_EQ(root->findHeader("Received", 1), nullptr);
    EXPECT_EQ(root->removeHeader("Received"), OVMSG_ERR_NOT_FOUND);
    // X-Empty is written with nothing after its colon, and the message keeps its CRLF line ends.
    EXPECT_EQ(write(m.get()), "Subject: s\r\nX-Empty:\r\n\r\nbody\r\n");
}
