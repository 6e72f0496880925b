// Building and changing messages: new messages, content, enclosure, copied parts.
#include "MimeTestUtil.h"
#include "msgu.h"

#include <gtest/gtest.h>

using namespace mimetest;

namespace {

// Wraps the text in a resource locator, with its size passed as both length arguments; the caller
// owns it until a call such as SetContent accepts it.
OvMsgResourceLocator* locator(const std::string& text) {
    return OvMsg_CreateResourceLocator(text.data(), 1, text.size(), text.size(), 0);
}

}  // namespace

// Builds a notification from nothing (envelope, headers, a body, then the scanned message as an
// enclosure) and checks that the written result parses back into that shape.
TEST(OvMsgEdit, NotificationWithEnclosedMessage) {
    const std::string scannedBytes = fixture("nested-rfc822.eml");
    MessagePtr scanned = parse(scannedBytes);
    MessagePtr n(OvMsg_CreateMailMessage(0));
    OvMsgEntity* root = n->rootEntity();
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(msgu::setRcpt(n.get(), "admin@example.com;audit@example.com", false));
    ASSERT_EQ(n->sessionInfo()->setSender("Gateway <gw@example.com>"), OVMSG_OK);
    // addHeader reports 1 on success; the field starts empty, and findHeader with count 0 fetches
    // the first one so its value can be set.
    ASSERT_EQ(root->addHeader(-1, "From", "", nullptr), 1);
    ASSERT_EQ(root->findHeader("From", 0)->setValue("\"Gateway\" <gw@example.com>", nullptr), OVMSG_OK);
    ASSERT_EQ(root->addHeader(-1, "Content-Type", "", nullptr), 1);
    OvMsgHeaderField* ct = root->findHeader("Content-Type", 0);
    ASSERT_EQ(ct->setValue("text/html", nullptr), OVMSG_OK);
    ASSERT_EQ(ct->setParameter("charset", "iso-8859-1", nullptr), OVMSG_OK);
    ASSERT_TRUE(msgu::setHeader(root, "Subject", "Virus found in message", nullptr));
    ASSERT_TRUE(msgu::setHeader(root, "MIME-Version", "1.0", nullptr));
    OvMsgResourceLocator* body = locator("<p>A virus was found.</p>\n");
    ASSERT_EQ(root->SetContent(body, "text/plain", "utf-8", "base64"), OVMSG_OK);
    OvMsg_DeleteResourceLocator(body);  // owned by the message now: must be left alone
    // messageEntity(-1) hands over the scanned message's entity, and it is moved rather than
    // copied, since afterwards the scanned message has none at index 0.
    ASSERT_EQ(root->attachMessage(scanned->messageEntity(-1)), OVMSG_OK);
    EXPECT_EQ(scanned->messageEntity(0), nullptr);

    std::string out = write(n.get());
    EXPECT_TRUE(uniformLineEnds(out, true));
    MessagePtr again = parse(out);
    std::vector<OvMsgPartInfo> parts = OvMsg_ListParts(again.get());
    // The parts are at least the text body, the message/rfc822 part and the enclosure's own parts;
    // only the first two positions are checked.
    ASSERT_GE(parts.size(), 3u);
    // The HTML type chosen before the content came stays; the charset names the content's.
    EXPECT_EQ(parts[0].contentType, "text/html");
    EXPECT_EQ(parts[0].charset, "utf-8");
    EXPECT_EQ(parts[1].contentType, "message/rfc822");
    EXPECT_EQ(headerValue(again->rootEntity(), "Subject"), "Virus found in message");
    // Attaching beside a single body turned the root into multipart/mixed.
    EXPECT_EQ(again->rootEntity()->attachmentNameInfo().contentType, "multipart/mixed");
    // The enclosed message is the scanned one, byte for byte (in this message's line ending).
    EXPECT_NE(out.find(scannedBytes), std::string::npos);
    // The ';'-separated recipient list gave two recipients, and the sender's address was taken out
    // of its display-name form.
    EXPECT_EQ(n->sessionInfo()->recipientCount(), 2u);
    EXPECT_STREQ(n->sessionInfo()->senderAddress()->address(), "gw@example.com");
}

// Replacing the content of a multipart root drops every part below it, leaving a single text body
// while the other headers stay.
TEST(OvMsgEdit, SetContentOnAMultipartRootLeavesOneTextBody) {
    MessagePtr m = parse(fixture("mixed-attachments.eml"));
    std::vector<OvMsgEntity*> before = walk(m.get());
    OvMsgEntity* root = m->rootEntity();
    OvMsgResourceLocator* blank = OvMsg_CreateResourceLocator(" ", 1, 1, 1, 0);
    ASSERT_EQ(root->SetContent(blank, "text/plain", "iso-8859-1", "7bit"), OVMSG_OK);
    EXPECT_EQ(walk(m.get()).size(), 1u);
    // before[0] is the root, which survives; each entity that was below it no longer exists in the
    // message.
    for (size_t i = 1; i < before.size(); ++i) EXPECT_FALSE(msgu::existEntity(m.get(), before[i]));
    std::string out = write(m.get());
    MessagePtr again = parse(out);
    std::vector<OvMsgPartInfo> parts = OvMsg_ListParts(again.get());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].contentType, "text/plain");
    EXPECT_EQ(parts[0].charset, "iso-8859-1");
    EXPECT_EQ(headerValue(again->rootEntity(), "Content-Transfer-Encoding"), "7bit");
    // The one-space body is written as it is, after the blank line that ends the header, with CRLF
    // line ends.
    EXPECT_EQ(out.substr(out.size() - 5), "\r\n\r\n ");
    EXPECT_EQ(headerValue(again->rootEntity(), "Subject"), "Report with attachments");
}

// The requested transfer encoding is kept only when the bytes fit it. 8-bit text asked as 7bit
// becomes quoted-printable; a 1200-byte line passes the 998 limit, so 8bit becomes
// quoted-printable; Japanese text with no request becomes base64; a base64 request stays.
TEST(OvMsgEdit, SetContentChoosesAnEncodingTheBytesAllow) {
    struct Case {
        std::string text;
        const char* cte;
        const char* written;
    };
    const Case cases[] = {
        {"plain ascii\n", "7bit", "7bit"},
        {"8-bit \xc3\xa4 text\n", "7bit", "quoted-printable"},
        {std::string(1200, 'a'), "8bit", "quoted-printable"},
        {"\xe3\x81\x82\xe3\x81\x84\xe3\x81\x86\xe3\x81\x88\xe3\x81\x8a", nullptr, "base64"},
        {"x", "base64", "base64"},
    };
    for (const Case& c : cases) {
        MessagePtr m(OvMsg_CreateMailMessage(0));
        OvMsgResourceLocator* loc = locator(c.text);
        ASSERT_EQ(m->rootEntity()->SetContent(loc, "text/plain", "utf-8", c.cte), OVMSG_OK);
        std::string out = write(m.get());
        EXPECT_LE(longestLine(out), 998u);
        MessagePtr again = parse(out);
        std::string cte = headerValue(again->rootEntity(), "Content-Transfer-Encoding");
        EXPECT_EQ(cte == "<none>" ? "7bit" : cte, c.written) << c.text.substr(0, 20);
    }
    // One locator serves all four refusals: an unknown charset, an unaccepted transfer encoding, a
    // malformed type and a null locator.
    MessagePtr m(OvMsg_CreateMailMessage(0));
    OvMsgResourceLocator* loc = locator("x");
    EXPECT_EQ(m->rootEntity()->SetContent(loc, "text/plain", "no-such-charset", "7bit"), OVMSG_ERR_UNKNOWN_CHARSET);
    EXPECT_EQ(m->rootEntity()->SetContent(loc, "text/plain", nullptr, "x-uuencode"), OVMSG_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(m->rootEntity()->SetContent(loc, "not a type", nullptr, nullptr), OVMSG_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(m->rootEntity()->SetContent(nullptr, "text/plain", nullptr, nullptr), OVMSG_ERR_INVALID_ARGUMENT);
    OvMsg_DeleteResourceLocator(loc);  // refused: still the caller's
}

// Copies an attachment from a scanned message into a new feedback message and checks that the
// source still writes the same bytes as before.
TEST(OvMsgEdit, FeedbackMessageWithACopiedPart) {
    MessagePtr scanned = parse(fixture("mixed-attachments.eml"));
    OvMsgEntity* pdf = nullptr;
    for (OvMsgEntity* e : walk(scanned.get()))
        if (e->attachmentNameInfo().fileName == "report.pdf") pdf = e;
    ASSERT_NE(pdf, nullptr);
    const std::string scannedBefore = write(scanned.get());

    MessagePtr fb(OvMsg_CreateMailMessage(0));
    OvMsgEntity* root = fb->rootEntity();
    ASSERT_TRUE(msgu::setRcpt(fb.get(), "feedback@example.com", false));
    EXPECT_EQ(fb->sessionInfo()->setSender("KOLM"), OVMSG_OK);
    ASSERT_TRUE(msgu::setHeader(root, "Subject", "Feedback", nullptr));
    ASSERT_TRUE(msgu::setHeader(root, "Content-Transfer-Encoding", "7bit", nullptr));
    ASSERT_TRUE(msgu::setHeader(root, "TO", "feedback@example.com", nullptr));
    ASSERT_EQ(root->insertChildEntity(pdf, -1), OVMSG_OK);
    EXPECT_FALSE(msgu::existEntity(fb.get(), pdf));  // a copy went in

    std::string out = write(fb.get());
    MessagePtr again = parse(out);
    std::vector<OvMsgPartInfo> parts = OvMsg_ListParts(again.get());
    // The new root had no body of its own, so after a re-parse the inserted part is the only part
    // listed.
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].fileName, "report.pdf");
    // MIME-Version was never set, yet the written message carries 1.0.
    EXPECT_EQ(headerValue(again->rootEntity(), "MIME-Version"), "1.0");
    EXPECT_EQ(write(scanned.get()), scannedBefore);  // the source is not changed
}

// Adding to a multipart root leaves the received bytes before the closing delimiter unchanged and
// places the new part after them.
TEST(OvMsgEdit, InsertIntoAnExistingMultipartKeepsItsBytes) {
    const std::string in = fixture("alternative.eml");
    MessagePtr m = parse(in);
    MessagePtr other = parse(fixture("plain-crlf.eml"));
    OvMsgEntity* root = m->rootEntity();
    ASSERT_EQ(root->insertChildEntity(other->rootEntity(), -1), OVMSG_OK);  // a root goes in enclosed
    std::string out = write(m.get());
    // Prologue, both alternatives and their delimiters are the received bytes.
    const std::string head = in.substr(0, in.find("--alt-boundary-1--"));
    EXPECT_EQ(out.substr(0, head.size()), head);
    MessagePtr again = parse(out);
    std::vector<OvMsgPartInfo> parts = OvMsg_ListParts(again.get());
    // The four parts are the two alternatives, the added message/rfc822 part, and its enclosed
    // body, numbered 3.1 under the third part.
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[2].contentType, "message/rfc822");
    EXPECT_EQ(parts[3].path, "3.1");
    EXPECT_NE(out.find("epilogue text"), std::string::npos);
}

// An entity removed from its message, and entities of another message, are refused by both
// insertChildEntity and attachMessage.
TEST(OvMsgEdit, RemovedAndForeignEntitiesAreRefused) {
    MessagePtr a = parse(fixture("nested-rfc822.eml"));
    MessagePtr b(OvMsg_CreateMailMessage(0));
    std::vector<OvMsgEntity*> all = walk(a.get());
    ASSERT_TRUE(msgu::removeEntityAndDummyParent(all[2], ""));
    EXPECT_EQ(b->rootEntity()->insertChildEntity(all[2], -1), OVMSG_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(b->rootEntity()->attachMessage(all[4]), OVMSG_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(b->rootEntity()->attachMessage(nullptr), OVMSG_ERR_INVALID_ARGUMENT);
    // The removed entity is cut loose from its former siblings.
    EXPECT_EQ(all[2]->nextEntity(), nullptr);
}

// Null data is refused when a length is given but accepted for length zero; a last argument of 1
// makes a stamp locator.
TEST(OvMsgEdit, ResourceLocators) {
    EXPECT_EQ(OvMsg_CreateResourceLocator(nullptr, 1, 5, 5, 0), nullptr);
    OvMsgResourceLocator* empty = OvMsg_CreateResourceLocator(nullptr, 1, 0, 0, 1);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->length(), 0u);
    EXPECT_TRUE(empty->isStamp());
    OvMsg_DeleteResourceLocator(empty);
    MessagePtr m = parse(fixture("plain-crlf.eml"));
    OvMsgResourceLocator* stamp = locator("stamp");
    // A null text for the stamp is refused, and the locator made above is never handed over, so it
    // is deleted here.
    EXPECT_EQ(m->insertStamp(2, nullptr, 20, "utf-8", nullptr), OVMSG_ERR_INVALID_ARGUMENT);
    OvMsg_DeleteResourceLocator(stamp);
}
