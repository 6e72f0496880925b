// The entity tree: kinds, walks, file names, part list, protection checks, queue id.
#include "MimeTestUtil.h"
#include "msgu.h"

#include <gtest/gtest.h>

#include <set>

using namespace mimetest;

TEST(OvMsgTree, KindsAndWalkOrderOfANestedMessage) {
    MessagePtr m = parse(fixture("nested-rfc822.eml"));
    ASSERT_TRUE(m);
    std::vector<OvMsgEntity*> all = walk(m.get());
    std::vector<int> kinds;
    std::vector<std::string> types;
    for (OvMsgEntity* e : all) {
        kinds.push_back(e->entityKind());
        types.push_back(e->attachmentNameInfo().contentType);
    }
    // The nested fixture walks to six entities in depth-first order: the outer multipart, its text
    // part, the message/rfc822 part, the enclosed message's multipart root, and that root's two
    // leaves.
    EXPECT_EQ(kinds, (std::vector<int>{2, 0, 3, 4, 0, 0}));
    // The enclosed message's root (index 3) reports a kind different from the outer root's, even
    // though both are multipart/mixed.
    EXPECT_EQ(types, (std::vector<std::string>{"multipart/mixed", "text/plain", "message/rfc822", "multipart/mixed",
                                               "text/plain", "application/octet-stream"}));
    // The header walk sees the top-level root only.
    OvMsgEntity* root = m->rootEntity();
    // Only the top-level root gives 0 here and ends the header walk. Every other entity gives
    // nonzero, including the enclosed message's root, which still has its own Subject.
    EXPECT_EQ(root->skipsHeaders(), 0);
    EXPECT_EQ(root->nextHeaderEntity(), nullptr);
    for (size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i]->skipsHeaders(), 0);
    // The enclosed message's root carries its own header.
    EXPECT_EQ(headerValue(all[3], "Subject"), "inner message");

    // The part list leaves out the top-level root and the enclosed message's multipart root, so
    // six walked entities become four listed parts. The enclosed leaves are numbered under their
    // message/rfc822 part as 2.1 and 2.2.
    std::vector<std::string> paths;
    for (const OvMsgPartInfo& p : OvMsg_ListParts(m.get())) paths.push_back(p.path + " " + p.contentType);
    EXPECT_EQ(paths, (std::vector<std::string>{"1 text/plain", "2 message/rfc822", "2.1 text/plain",
                                               "2.2 application/octet-stream"}));
}

TEST(OvMsgTree, RootPresentsMessageAndContentFieldsInReceivedOrder) {
    MessagePtr m = parse(fixture("signed.eml"));
    OvMsgEntity* root = m->rootEntity();
    std::vector<std::string> names;
    // Message fields and content fields come back as one list in the order they were received.
    for (int i = 0; i < root->headerCount(); ++i) names.push_back(root->headerAt(i, 1)->headerName());
    EXPECT_EQ(names, (std::vector<std::string>{"From", "To", "Subject", "MIME-Version", "Content-Type"}));
    // An index equal to the count, or a negative one, gives null instead of a header.
    EXPECT_EQ(root->headerAt(root->headerCount(), 1), nullptr);
    EXPECT_EQ(root->headerAt(-1, 1), nullptr);
    // rawText keeps the folded continuation line and the CRLF line ends as received.
    EXPECT_STREQ(root->headerAt(4, 1)->rawText(),
                 "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\";\r\n"
                 " micalg=sha-256; boundary=\"sig-b\"\r\n");
}

// Containers and unnamed body parts give an empty file name and disposition with hasName 0.
// Encoded names come back as UTF-8 bytes.
TEST(OvMsgTree, AttachmentNamesInEveryEncoding) {
    MessagePtr m = parse(fixture("mixed-attachments.eml"));
    std::vector<std::string> seen;
    for (OvMsgEntity* e : walk(m.get())) {
        OvMsgAttachmentNameInfo info = e->attachmentNameInfo();
        seen.push_back(info.contentType + "|" + info.fileName + "|" + info.disposition + "|" + std::to_string(info.hasName));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "multipart/mixed|||0",
                        "multipart/alternative|||0",
                        "text/plain|||0",
                        "text/html|||0",
                        "application/pdf|report.pdf|attachment|1",
                        "text/plain|\xe6\x97\xa5\xe6\x9c\xac.txt|attachment|1",  // RFC 2231 continuation
                        "image/png|B\xc3\xa4r.png|inline|1",                     // RFC 2047 inside quotes
                    }));
}

TEST(OvMsgTree, SignedAndEncryptedAreRecognised) {
    struct Case {
        const char* file;
        bool isSigned, isEncrypted;
    };
    // The fixtures are checked first. Then single-part messages are built from just a Content-Type
    // line.
    const Case cases[] = {
        {"plain-crlf.eml", false, false},  {"signed.eml", true, false},
        {"smime-encrypted.eml", false, true}, {"mixed-attachments.eml", false, false},
        {"nested-rfc822.eml", false, false},
    };
    for (const Case& c : cases) {
        MessagePtr m = parse(fixture(c.file));
        EXPECT_EQ(m->isSigned(), c.isSigned) << c.file;
        EXPECT_EQ(m->isEncrypted(), c.isEncrypted) << c.file;
    }
    // signed-data counts as signed only. The x- prefixed type is read like the plain one. A bare
    // pkcs7-mime with no smime-type counts as encrypted.
    const std::pair<const char*, std::pair<bool, bool>> types[] = {
        {"application/pkcs7-mime; smime-type=signed-data", {true, false}},
        {"application/x-pkcs7-mime; smime-type=enveloped-data", {false, true}},
        {"application/pkcs7-mime", {false, true}},
        {"multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=e", {false, true}},
    };
    for (const auto& t : types) {
        MessagePtr m = parse(std::string("Content-Type: ") + t.first + "\r\n\r\nx\r\n");
        EXPECT_EQ(m->isSigned(), t.second.first) << t.first;
        EXPECT_EQ(m->isEncrypted(), t.second.second) << t.first;
    }
}

// Each id has the 36-character hyphenated UUID form with a '4' in the version position, uses
// lower-case hex only, and is unique across the 20 messages created.
TEST(OvMsgTree, QueueIdIsAFreshUuidPerMessage) {
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        MessagePtr m(OvMsg_CreateMailMessage(0));
        std::string id = m->queueId();
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[8], '-');
        EXPECT_EQ(id[14], '4');
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 20u);
    MessagePtr parsed = parse(fixture("plain-crlf.eml"));
    // Parsed messages get an id of the same length.
    EXPECT_EQ(std::string(parsed->queueId()).size(), 36u);
}

TEST(OvMsgTree, EnvelopeOfAParsedMessage) {
    // A sender given as "display name <address>" is split: the address alone is returned, and the
    // name is returned with its byte length through n ("Alice Example" is 13).
    MessagePtr m = parse(fixture("plain-crlf.eml"), "Alice Example <alice@example.org>", {"bob@example.com", "carol@example.net"});
    OvMsgMailSessionInfo* s = m->sessionInfo();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->recipientCount(), 2u);
    ASSERT_NE(s->senderAddress(), nullptr);
    EXPECT_STREQ(s->senderAddress()->address(), "alice@example.org");
    unsigned n = 0;
    EXPECT_STREQ(s->senderAddress()->displayName(&n), "Alice Example");
    EXPECT_EQ(n, 13u);
    // A sender containing CRLF is refused with the header-injection error, and the previous sender
    // stays in place.
    EXPECT_EQ(s->setSender("evil@example.org\r\nRCPT TO:<x@y>"), OVMSG_ERR_HEADER_INJECTION);
    EXPECT_STREQ(s->senderAddress()->address(), "alice@example.org");
    int err = 0;
    std::string in = fixture("plain-lf.eml");
    // A recipient containing a newline makes the whole parse return null and set err to the
    // invalid-argument code.
    EXPECT_EQ(OvMsg_ParseMailMessage(in.data(), in.size(), "a@b", {"ok@x", "bad\n@x"}, &err), nullptr);
    EXPECT_EQ(err, OVMSG_ERR_INVALID_ARGUMENT);
    OvMsg_DeleteSessionInfo(s);  // belongs to the message: must stay usable
    EXPECT_EQ(m->sessionInfo()->recipientCount(), 2u);
}
