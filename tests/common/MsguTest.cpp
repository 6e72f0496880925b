// Message utilities of the common library.
#include "../ovmsg/MimeTestUtil.h"
#include "msgu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

using namespace mimetest;

TEST(Msgu, HeadersByName) {
    MessagePtr m = parse(fixture("plain-crlf.eml"));
    OvMsgEntity* root = msgu::getRootEntity(m.get());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(msgu::getRootEntity(nullptr), nullptr);
    std::string buf;
    // The returned pointer refers to the caller's buf, which must outlive it.
    EXPECT_STREQ(msgu::getHeader(root, "subject", buf), "Plain message");
    EXPECT_EQ(msgu::getHeader(root, "X-kolm-reprocess-rules", buf), nullptr);
    EXPECT_TRUE(msgu::setHeader(root, "X-kolm-reprocess-rules", "3", nullptr));
    // A second setHeader with the same name replaces the value instead of adding a header;
    // findHeader with 2 then returns nothing.
    EXPECT_TRUE(msgu::setHeader(root, "X-kolm-reprocess-rules", "3 4", nullptr));  // replaces
    EXPECT_STREQ(msgu::getHeader(root, "X-kolm-reprocess-rules", buf), "3 4");
    EXPECT_EQ(root->findHeader("X-kolm-reprocess-rules", 2), nullptr);
    // A value containing CR LF is refused, because it would begin another header line. A null
    // entity is refused too.
    EXPECT_FALSE(msgu::setHeader(root, "X-Evil", "a\r\nBcc: x@y", nullptr));
    EXPECT_FALSE(msgu::setHeader(nullptr, "X", "y", nullptr));

    std::string headers;
    // Only the header block is returned: it starts with the first header, holds the header just
    // set with CR LF, and leaves out the body text.
    msgu::getHeaders(m.get(), headers);
    EXPECT_EQ(headers.substr(0, 9), "Received:");
    EXPECT_NE(headers.find("X-kolm-reprocess-rules: 3 4\r\n"), std::string::npos);
    EXPECT_EQ(headers.find("Hello Bob"), std::string::npos);
}

TEST(Msgu, RecipientsAreValidatedBeforeAnyChange) {
    MessagePtr m(OvMsg_CreateMailMessage(0));
    OvMsgMailSessionInfo* s = m->sessionInfo();
    // A false third argument replaces the whole list, while true appends, as in the display-name
    // form below, which adds only the bare address.
    ASSERT_TRUE(msgu::setRcpt(m.get(), "a@example.org; b@example.org", false));
    EXPECT_EQ(s->recipients(), (std::vector<std::string>{"a@example.org", "b@example.org"}));
    ASSERT_TRUE(msgu::setRcpt(m.get(), "\"Carol C.\" <c@example.org>", true));
    EXPECT_EQ(s->recipients().back(), "c@example.org");
    const char* refused[] = {"", ";", " ; ;", "<>", "d@example.org;<>", "d@example.org\r\nRCPT TO:<x@y>",
                             "d@exa\nmple.org", "d@example.org;\r\n", "  "};
    for (const char* r : refused) {
        EXPECT_FALSE(msgu::setRcpt(m.get(), r, true)) << r;
        EXPECT_FALSE(msgu::setRcpt(m.get(), r, false)) << r;
        EXPECT_EQ(s->recipientCount(), 3u) << r;
    }
    EXPECT_FALSE(msgu::setRcpt(m.get(), nullptr, true));
    EXPECT_FALSE(msgu::setRcpt(nullptr, "a@b", true));
    // Empty entries name nobody: the others are set.
    ASSERT_TRUE(msgu::setRcpt(m.get(), "d@example.org;", true));
    // Empty entries between separators are skipped when at least one real address is present; here
    // e and f are appended, in order.
    ASSERT_TRUE(msgu::setRcpt(m.get(), ";e@example.org; ;f@example.org;", true));
    EXPECT_EQ(s->recipients(), (std::vector<std::string>{"a@example.org", "b@example.org", "c@example.org",
                                                         "d@example.org", "e@example.org", "f@example.org"}));
    ASSERT_TRUE(msgu::setRcpt(m.get(), "z@example.org", false));
    EXPECT_EQ(s->recipients(), (std::vector<std::string>{"z@example.org"}));
}

TEST(Msgu, CharsetSubjectAndMailId) {
    struct Case {
        const char* file;
        const char* charset;  // null: none
    };
    const Case cases[] = {{"plain-crlf.eml", "us-ascii"}, {"mixed-attachments.eml", "iso-8859-1"},
                          {"alternative.eml", "utf-8"},   {"iso-2022-jp.eml", "ISO-2022-JP"},
                          {"plain-lf.eml", nullptr},      {"smime-encrypted.eml", nullptr}};
    for (const Case& c : cases) {
        MessagePtr m = parse(fixture(c.file));
        // The charset is returned with its case as written in the message, and null when the
        // message declares none.
        const char* cs = msgu::getCharset(m.get());
        if (c.charset)
            EXPECT_STREQ(cs, c.charset) << c.file;
        else
            EXPECT_EQ(cs, nullptr) << c.file;
    }
    std::string subject;
    MessagePtr jp = parse(fixture("iso-2022-jp.eml"));
    // The decoded subject is returned as UTF-8 bytes.
    ASSERT_TRUE(msgu::getSubject(jp.get(), "us-ascii", nullptr, subject));
    EXPECT_EQ(subject, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe4\xbb\xb6\xe5\x90\x8d\xe3\x81\xa7\xe3\x81\x99");
    // Raw 8-bit subjects are read in the mail charset, then the local one.
    MessagePtr raw = parse(std::string("Subject: caf\xe9\r\n\r\nx"));
    // The second argument is the local charset and the third the mail charset. The raw byte is
    // read in iso-8859-1 (the mail charset) and comes out as its two-byte UTF-8 form.
    ASSERT_TRUE(msgu::getSubject(raw.get(), "utf-8", "iso-8859-1", subject));
    EXPECT_EQ(subject, "caf\xc3\xa9");
    // " " names no charset, so the byte is read in the local windows-1252 instead, giving the same
    // result.
    ASSERT_TRUE(msgu::getSubject(raw.get(), "windows-1252", " ", subject));
    EXPECT_EQ(subject, "caf\xc3\xa9");
    MessagePtr none = parse("From: a@b\r\n\r\nx");
    // A message without a Subject makes getSubject return false, and getXMailId returns null when
    // the header is absent.
    EXPECT_FALSE(msgu::getSubject(none.get(), "utf-8", nullptr, subject));
    EXPECT_EQ(msgu::getXMailId(none.get()), nullptr);
    MessagePtr id = parse("X-Mail-ID: 0815\r\n\r\nx");
    EXPECT_STREQ(msgu::getXMailId(id.get()), "0815");
}

TEST(Msgu, ASubjectInAnUnknownCharsetIsReadInTheMailOrLocalCharset) {
    // The subject token's text: words in a charset nobody knows are read in the mail charset,
    // then the local one, where they read without a fault.
    struct Case {
        const char* name;
        const char* local;
        const char* mail;
        std::string subject;
    } cases[] = {
        {"mail charset", "utf-8", "gb2312", "\xe4\xb8\xad\xe6\x96\x87"},
        {"local charset", "gb2312", nullptr, "\xe4\xb8\xad\xe6\x96\x87"},
        {"mail charset does not read it", "gb2312", "us-ascii", "\xe4\xb8\xad\xe6\x96\x87"},
        // Nothing reads it: every byte is kept as Latin-1, as before.
        {"nothing reads it", "utf-8", "us-ascii", "\xc3\x96\xc3\x90\xc3\x8e\xc3\x84"},
    };
    // Each case decodes the same encoded word, whose charset no converter knows.
    MessagePtr m = parse("Subject: =?x-no-such?B?1tDOxA==?=\r\n\r\nx");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string subject;
        // In the first case, the mail charset reads the word even though the local one is utf-8.
        // In the second, with no mail charset, the local one is used. In the third, us-ascii
        // cannot read the bytes, so the local gb2312 is tried next.
        ASSERT_TRUE(msgu::getSubject(m.get(), c.local, c.mail, subject));
        // In the last case, each of the four raw bytes becomes its two-byte UTF-8 form, so the
        // subject is eight bytes long.
        EXPECT_EQ(subject, c.subject);
    }
}

TEST(Msgu, ConversionInBothForms) {
    std::string out;
    int err = -1;
    // The string form reports success with err 0.
    EXPECT_TRUE(msgu::conv("Gr\xc3\xbc\xc3\x9f" "e", "utf-8", "iso-8859-1", out, err, false));
    EXPECT_EQ(out, "Gr\xfc\xdf" "e");
    EXPECT_EQ(err, 0);
    // A character the target charset cannot hold fails with OVMSG_ERR_CONVERSION, unless the last
    // argument is true, in which case "?" takes its place.
    EXPECT_FALSE(msgu::conv("\xe6\x97\xa5", "utf-8", "iso-8859-1", out, err, false));
    EXPECT_EQ(err, OVMSG_ERR_CONVERSION);
    EXPECT_TRUE(msgu::conv("\xe6\x97\xa5", "utf-8", "iso-8859-1", out, err, true));
    EXPECT_EQ(out, "?");
    EXPECT_FALSE(msgu::conv("x", "utf-8", "no-such", out, err, false));
    EXPECT_EQ(err, OVMSG_ERR_UNKNOWN_CHARSET);

    char buf[8];
    unsigned long len = sizeof buf;
    const char* text = "\xc3\xa4";
    // The buffer form writes into buf when the result fits and sets len to the output's length:
    // two UTF-8 bytes become one.
    const char* r = msgu::conv(text, "utf-8", "iso-8859-1", buf, len, err, false);
    EXPECT_EQ(r, buf);
    EXPECT_EQ(len, 1u);
    len = sizeof buf;
    // When source and target are the same charset, apart from case, the input pointer itself is
    // returned unchanged.
    EXPECT_EQ(msgu::conv(text, "UTF-8", "utf-8", buf, len, err, false), text);
    const std::string longText(100, 'x');
    len = sizeof buf;
    // The 100-byte result does not fit in the 8-byte buf, so a new block is returned with len set
    // to 100, and the caller releases it with free.
    r = msgu::conv(longText.c_str(), "utf-8", "iso-8859-1", buf, len, err, false);
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r, buf);
    EXPECT_EQ(std::string(r), longText);
    EXPECT_EQ(len, 100u);
    free(const_cast<char*>(r));
    len = sizeof buf;
    EXPECT_EQ(msgu::conv("x", "utf-8", "no-such", buf, len, err, false), nullptr);
    EXPECT_EQ(err, OVMSG_ERR_UNKNOWN_CHARSET);
}

TEST(Msgu, GenRfc2047) {
    int err = -1;
    // Text that needs no encoding is returned as it is. Each result is released with
    // OvMsg_FreeHeaderValue.
    const char* plain = msgu::genRfc2047("Gateway Admin", "iso-8859-1", err);
    EXPECT_STREQ(plain, "Gateway Admin");
    EXPECT_EQ(err, 0);
    OvMsg_FreeHeaderValue(plain);
    const char* jp = msgu::genRfc2047("\xe7\xae\xa1\xe7\x90\x86\xe8\x80\x85", "iso-2022-jp", err);
    ASSERT_NE(jp, nullptr);
    EXPECT_EQ(std::string(jp).rfind("=?iso-2022-jp?B?", 0), 0u);
    // Used as a display name, it decodes back.
    MessagePtr m(OvMsg_CreateMailMessage(0));
    // addHeader returns 1 here, and the message is then written and parsed again so that the From
    // value is read back from text.
    ASSERT_EQ(m->rootEntity()->addHeader(-1, "From", (std::string(jp) + " <a@example.org>").c_str(), nullptr), 1);
    std::string subject;
    MessagePtr again = parse(write(m.get()));
    // The encoded word comes back in the charset's own escape-framed bytes, followed by the
    // address.
    EXPECT_EQ(headerValue(again->rootEntity(), "From"), "\x1b$B4IM}<T\x1b(B <a@example.org>");
    OvMsg_FreeHeaderValue(jp);
    // A charset that cannot hold the text gets UTF-8 words instead.
    const char* u = msgu::genRfc2047("\xe7\xae\xa1", "iso-8859-1", err);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(std::string(u).rfind("=?utf-8?", 0), 0u);
    OvMsg_FreeHeaderValue(u);
    // An unknown charset gives null and sets OVMSG_ERR_UNKNOWN_CHARSET.
    EXPECT_EQ(msgu::genRfc2047("x\xc3\xa4", "no-such", err), nullptr);
    EXPECT_EQ(err, OVMSG_ERR_UNKNOWN_CHARSET);
}

TEST(Msgu, FindContentTypeAndBody) {
    MessagePtr tnef = parse(fixture("tnef.eml"));
    std::list<OvMsgEntity*> found;
    // With true, "ms-tnef" finds the winmail.dat part. With false, "text/plain" finds one part,
    // while "MS-TNEF" finds nothing but still returns true. A null message returns false.
    ASSERT_TRUE(msgu::findContentType(tnef.get(), "ms-tnef", found, true));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front()->attachmentNameInfo().fileName, "winmail.dat");
    found.clear();
    ASSERT_TRUE(msgu::findContentType(tnef.get(), "text/plain", found, false));
    EXPECT_EQ(found.size(), 1u);
    found.clear();
    ASSERT_TRUE(msgu::findContentType(tnef.get(), "MS-TNEF", found, false));
    EXPECT_TRUE(found.empty());
    EXPECT_FALSE(msgu::findContentType(nullptr, "ms-tnef", found, true));

    MessagePtr m = parse(fixture("mixed-attachments.eml"));
    std::vector<OvMsgEntity*> all = walk(m.get());
    std::vector<bool> body;
    // walk lists the entities from the root down, so each flag matches one entity in that order.
    for (OvMsgEntity* e : all) body.push_back(msgu::isBody(m.get(), e));
    // root, the alternative and both its texts are the body; the attachments are not
    EXPECT_EQ(body, (std::vector<bool>{true, true, true, true, false, false, false}));
    MessagePtr other = parse(fixture("plain-lf.eml"));
    // An entity from another message is neither body nor found in this message.
    EXPECT_FALSE(msgu::isBody(m.get(), other->rootEntity()));
    EXPECT_FALSE(msgu::existEntity(m.get(), other->rootEntity()));
}

TEST(Msgu, RemoveEntitiesAndTheirEmptyParents) {
    MessagePtr m = parse(fixture("nested-rfc822.eml"));
    std::vector<OvMsgEntity*> all = walk(m.get());  // root, text, rfc822, inner root, inner text, inner bin
    // The enclosed message's root goes with its message/rfc822 part.
    ASSERT_TRUE(msgu::removeEntityAndDummyParent(all[3], ""));
    for (size_t i = 2; i < all.size(); ++i) EXPECT_FALSE(msgu::existEntity(m.get(), all[i])) << i;
    EXPECT_FALSE(msgu::removeEntityAndDummyParent(all[4], ""));  // already gone
    EXPECT_FALSE(msgu::removeEntityAndDummyParent(all[0], ""));  // the root stays
    std::string out = write(m.get());
    EXPECT_EQ(out.find("message/rfc822"), std::string::npos);
    EXPECT_EQ(out.find("inner body"), std::string::npos);
    MessagePtr again = parse(out);
    EXPECT_EQ(OvMsg_ListParts(again.get()).size(), 1u);
    // The outer multipart keeps its closing boundary after the removal.
    EXPECT_NE(out.find("--outer--"), std::string::npos);

    // A multipart emptied by the removal goes too; a root emptied becomes a text body.
    MessagePtr alt = parse(fixture("mixed-attachments.eml"));
    std::vector<OvMsgEntity*> parts = walk(alt.get());
    ASSERT_TRUE(msgu::removeEntityAndDummyParent(parts[2], ""));
    ASSERT_TRUE(msgu::removeEntityAndDummyParent(parts[3], ""));
    // Once both texts are removed, their now-empty alternative (parts[1]) is removed with them.
    EXPECT_FALSE(msgu::existEntity(alt.get(), parts[1]));
    for (size_t i = 4; i < parts.size(); ++i) ASSERT_TRUE(msgu::removeEntityAndDummyParent(parts[i], "")) << i;
    MessagePtr empty = parse(write(alt.get()));
    std::vector<OvMsgPartInfo> left = OvMsg_ListParts(empty.get());
    ASSERT_EQ(left.size(), 1u);
    // After the attachments go too, only the root is left, and it is written as a text/plain body.
    EXPECT_EQ(left[0].contentType, "text/plain");
}

TEST(Msgu, ErrorTextsAndCaseInsensitiveCompare) {
    std::set<std::string> texts;
    for (int code = OVMSG_OK; code <= OVMSG_ERR_INTERNAL; ++code) {
        ASSERT_NE(OVMSGERR::I2A(code), nullptr);
        texts.insert(OVMSGERR::I2A(code));
    }
    // Each code from OVMSG_OK to OVMSG_ERR_INTERNAL has its own text. Codes outside that range,
    // such as -7 and 9999, share one text.
    EXPECT_EQ(texts.size(), static_cast<size_t>(OVMSG_ERR_INTERNAL + 1));
    EXPECT_STREQ(OVMSGERR::I2A(-7), OVMSGERR::I2A(9999));

    EXPECT_EQ(platform_icasencmp("Message-ID", "message-id", 10), 0);
    // Only the first 10 characters are compared, without regard to case, so "ISO-8859-15" matches
    // "iso-8859-1" at 10 but not at 11.
    EXPECT_EQ(platform_icasencmp("ISO-8859-15", "iso-8859-1", 10), 0);
    EXPECT_NE(platform_icasencmp("ISO-8859-15", "iso-8859-1", 11), 0);
    // Null against a string compares unequal, and two nulls compare equal.
    EXPECT_NE(platform_icasencmp("abc", nullptr, 3), 0);
    EXPECT_EQ(platform_icasencmp(nullptr, nullptr, 3), 0);
}
