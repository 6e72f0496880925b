// Attachment deletion: marked lists and their rejection, handles that are not the message's,
// the body that never goes, all-delete by setting and by scan flag (and that a message's flag
// does not stick to the action), the whole-mail delete, the root-entity clear and the
// "%VIRUSACTION%" text in both shipped locales.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "ActDeleteAttachment.h"
#include "ActionUtils.h"
#include "OvResbundle.h"
#include "ovmsg/MimeTestUtil.h"
#include "support/EntityParts.h"
#include "support/FakeHost.h"
#include "support/LibraryTest.h"

namespace {

using parttest::part;

// The token that receives the action's all-attachments-deleted text in the current locale.
const ScanToken kTokenVirusAction = 43;

// Builds one marked-list item "<id> <hex handle>". For example, id 5 with an entity at 0x7f00a0
// gives "5 7f00a0". Items are joined with ';'.
std::string handleItem(unsigned id, const void* entity) {
    char buf[64];
    snprintf(buf, sizeof buf, "%u %llx", id, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(entity)));
    return buf;
}

// Lists each remaining part as "path content-type", e.g. "1.1 text/plain", so a test can compare
// the message's structure after an action.
std::vector<std::string> paths(OvMsgMailMessage* m) {
    std::vector<std::string> out;
    for (const auto& p : OvMsg_ListParts(m)) out.push_back(p.path + " " + p.contentType);
    return out;
}

class DeleteAttachmentAction : public fakes::LibraryTest {
protected:
    // Points the resource bundle at the source tree's resources and clears the locale, so the
    // default texts load. TearDown restores the directory "resources" and the empty locale for
    // later tests.
    void SetUp() override {
        fakes::LibraryTest::SetUp();
        KOLM::OvResbundle::setResourceDirectory(FA_TEST_DATA "/../../resources");
        KOLM::OvCachedResbundle::setLocale("");
        msg = mimetest::parse(mimetest::fixture("mixed-attachments.eml"));
    }
    void TearDown() override {
        KOLM::OvResbundle::setResourceDirectory("resources");
        KOLM::OvCachedResbundle::setLocale("");
        fakes::LibraryTest::TearDown();
    }
    bool run(ActDeleteAttachment& action, OvMsgMailMessage* m, bool& consumed) {
        return action.takeAction(m, nullptr, consumed, tokens, adapter, named);
    }
    // For tests in which the message must not be consumed: this fails the test if the action
    // reports it consumed.
    bool run(ActDeleteAttachment& action) {
        bool consumed = false;
        bool r = run(action, msg.get(), consumed);
        EXPECT_FALSE(consumed);
        return r;
    }

    mimetest::MessagePtr msg;
    fakes::RecordingAdapter adapter;
    KOLM::TokenMap<ScanToken> tokens;
    NamedObjMgrForScanner named;
};

// mixed-attachments.eml: 1 multipart/alternative (1.1 text, 1.2 html: the body), 2 a PDF, 3 a
// named text attachment, 4 an inline PNG with a file name.
TEST_F(DeleteAttachmentAction, DeletesTheMarkedEntitiesOnly) {
    const std::string before = mimetest::write(msg.get());
    const uintptr_t pngHandle = reinterpret_cast<uintptr_t>(part(msg.get(), "4"));
    // Marks the PDF (part 2) and the PNG (part 4) in list 0. Afterwards list 0 must be gone, and
    // the former part 3 is renumbered 2.
    tokens.AddReplaceToken(0, (handleItem(5, part(msg.get(), "2")) + ";" + handleItem(6, part(msg.get(), "4"))).c_str());
    ActDeleteAttachment action;
    action.construct("F", 1);
    EXPECT_TRUE(run(action));
    EXPECT_EQ(tokens.GetToken(0), nullptr);
    EXPECT_EQ(paths(msg.get()), (std::vector<std::string>{"1 multipart/alternative", "1.1 text/plain",
                                                          "1.2 text/html", "2 text/plain"}));
    const std::string after = mimetest::write(msg.get());
    // What stays is byte for byte what came.
    const size_t text = after.find("--mixed-b\r\nContent-Type: text/plain; name*=utf-8''%E6%97%A5%E6%9C%AC.txt");
    ASSERT_NE(text, std::string::npos);
    // The text before the kept attachment must be the original's start, and the attachment must
    // match its original bytes, so deleting neighbours rewrites nothing that stays.
    EXPECT_EQ(before.find(after.substr(0, text)), 0u);
    EXPECT_EQ(after.substr(text, after.find("--mixed-b--") - text),
              before.substr(before.find(after.substr(text, 80)), after.find("--mixed-b--") - text));
    EXPECT_EQ(after.find("report.pdf"), std::string::npos);
    // Deleting attachments edits the message in place and never calls the host adapter.
    EXPECT_TRUE(adapter.calls.empty());
    // The log says what went, with the handle at full pointer width.
    char line[160];
    // "%0*llX" pads the handle to two hex digits per pointer byte (16 on a 64-bit build) to match
    // the action's log format.
    snprintf(line, sizeof line, "[DeleteAttachment]Deleted the MIME Entity (0x%0*llX, id=6): image/png 'B\xc3\xa4r.png'",
             static_cast<int>(sizeof(void*) * 2), static_cast<unsigned long long>(pngHandle));
    EXPECT_TRUE(log.contains(2, line));
}

// A malformed list is ignored as a whole. Not even the valid PDF item before the bad one is
// deleted, the list token stays, and a level 2 line reports nothing marked.
TEST_F(DeleteAttachmentAction, ABadListIsRejectedWhole) {
    const std::string pdf = handleItem(5, part(msg.get(), "2"));
    const std::string png = handleItem(6, part(msg.get(), "4"));
    const std::string before = mimetest::write(msg.get());
    // Each list holds the valid PDF item plus one fault. The 64-character item is "7", then 63 - n
    // spaces, then the PNG's n hex digits.
    struct Case {
        const char* name;
        std::string list;
    } cases[] = {
        {"trailing separator", pdf + ";" + png + ";"},
        {"empty", ""},
        {"empty item", pdf + ";;" + png},
        {"handle 0", pdf + ";7 0"},
        {"no handle", pdf + ";7"},
        {"not a number", pdf + ";x y"},
        {"item of 64 characters", pdf + ";7" + std::string(63 - png.substr(2).size(), ' ') + png.substr(2)},
        {"handle wider than a pointer", pdf + ";7 1" + std::string(16, '0')},
        {"id out of range", pdf + ";99999999999 1234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        // Each case replaces list 0 and clears the log, so an assertion sees only that case.
        tokens.AddReplaceToken(0, c.list.c_str());
        ActDeleteAttachment action;
        action.setAllDelete(false);
        EXPECT_TRUE(run(action));
        EXPECT_TRUE(log.contains(2, "No marked MIME Entities for deletion."));
        EXPECT_EQ(mimetest::write(msg.get()), before);
        EXPECT_NE(tokens.GetToken(0), nullptr);
    }
    // Without any list at all the answer is the same.
    tokens.clear();
    log.lines.clear();
    ActDeleteAttachment action;
    action.setAllDelete(false);
    EXPECT_TRUE(run(action));
    EXPECT_TRUE(log.contains(2, "No marked MIME Entities for deletion."));
}

// Handles of other messages, of nothing, and of the body are passed over without a word.
TEST_F(DeleteAttachmentAction, ForeignHandlesAndTheBodyArePassedOver) {
    // A second parse of the same fixture puts its entities at other addresses, so its part 2
    // handle is foreign to msg.
    mimetest::MessagePtr other = mimetest::parse(mimetest::fixture("mixed-attachments.eml"));
    int notAnEntity = 0;
    const std::string before = mimetest::write(msg.get());
    tokens.AddReplaceToken(0, (handleItem(1, part(other.get(), "2")) + ";" + handleItem(2, &notAnEntity) + ";" +
                               handleItem(3, part(msg.get(), "1.1")) + ";" + handleItem(4, part(msg.get(), "1")) +
                               ";" + handleItem(5, msg->rootEntity()))
                                  .c_str());
    ActDeleteAttachment action;
    action.setAllDelete(false);
    EXPECT_TRUE(run(action));
    EXPECT_EQ(mimetest::write(msg.get()), before);
    EXPECT_EQ(mimetest::write(other.get()), mimetest::fixture("mixed-attachments.eml"));
    // Foreign handles, a non-entity address, the body parts and the root are skipped without a log
    // line.
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(DeleteAttachmentAction, TokenElevenSwitchesToTheOtherList) {
    // With token 11 set, the action reads list 1 instead of list 0. The text attachment (part 3)
    // goes and list 1 is removed, while list 0 and the PDF stay.
    tokens.AddReplaceToken(11, "1");
    tokens.AddReplaceToken(0, handleItem(1, part(msg.get(), "2")).c_str());
    tokens.AddReplaceToken(1, handleItem(1, part(msg.get(), "3")).c_str());
    ActDeleteAttachment action;
    action.setAllDelete(false);
    EXPECT_TRUE(run(action));
    EXPECT_EQ(tokens.GetToken(1), nullptr);
    ASSERT_NE(tokens.GetToken(0), nullptr);
    std::string after = mimetest::write(msg.get());
    EXPECT_NE(after.find("report.pdf"), std::string::npos);
    EXPECT_EQ(after.find("attached text"), std::string::npos);
}

TEST_F(DeleteAttachmentAction, WholeMailScanWithAVirusDeletesTheMessage) {
    // Token 7, a virus name in token 42 and all-delete together make the action delete the whole
    // message through the adapter. The message's contents, the marked PDF and the virus-action
    // token are left untouched.
    tokens.AddReplaceToken(7, "1");
    tokens.AddReplaceToken(42, "EICAR");
    tokens.AddReplaceToken(0, handleItem(1, part(msg.get(), "2")).c_str());
    const std::string before = mimetest::write(msg.get());
    ActDeleteAttachment action;
    action.setAllDelete(true);
    bool consumed = false;
    EXPECT_TRUE(run(action, msg.get(), consumed));
    EXPECT_TRUE(consumed);
    ASSERT_EQ(adapter.calls.size(), 1u);
    EXPECT_EQ(adapter.calls[0].op, "deleteMessage");
    EXPECT_TRUE(log.contains(2, "Whole mail scan deletes the message because virus found"));
    EXPECT_EQ(mimetest::write(msg.get()), before);
    EXPECT_EQ(tokens.GetToken(kTokenVirusAction), nullptr);

    // Adapter error 28 makes the action fail without consuming the message, logged at level 1.
    adapter.error = 28;
    consumed = false;
    EXPECT_FALSE(run(action, msg.get(), consumed));
    EXPECT_FALSE(consumed);
    EXPECT_TRUE(log.contains(1, "Failed to delete a message during whole mail scan, error 28."));

    // Without a virus name a whole-mail scan deletes only what is marked.
    adapter.calls.clear();
    // An empty virus name with all-delete off falls back to the marked list. The PDF from list 0
    // goes and the adapter is not called.
    tokens.AddReplaceToken(42, "");
    action.setAllDelete(false);
    EXPECT_TRUE(run(action, msg.get(), consumed));
    EXPECT_FALSE(consumed);
    EXPECT_TRUE(adapter.calls.empty());
    EXPECT_EQ(mimetest::write(msg.get()).find("report.pdf"), std::string::npos);
}

// construct("T", 1) turns all-delete on. Every attachment and attached message goes while the body
// stays, and token 43 gets the default text with no marked list present.
TEST_F(DeleteAttachmentAction, AllDeleteTakesEveryAttachmentAndAttachedMessageButNotTheBody) {
    struct Case {
        const char* fixture;
        std::vector<std::string> left;
    } cases[] = {
        {"mixed-attachments.eml", {"1 multipart/alternative", "1.1 text/plain", "1.2 text/html"}},
        {"nested-rfc822.eml", {"1 text/plain"}},
        {"plain-crlf.eml", {"1 text/plain"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        log.lines.clear();
        tokens.clear();
        // A fresh message per fixture keeps one case's deletions from affecting the next.
        mimetest::MessagePtr m = mimetest::parse(mimetest::fixture(c.fixture));
        ActDeleteAttachment action;
        ASSERT_TRUE(action.construct("T", 1));
        bool consumed = false;
        EXPECT_TRUE(run(action, m.get(), consumed));
        EXPECT_EQ(paths(m.get()), c.left);
        ASSERT_NE(tokens.GetToken(kTokenVirusAction), nullptr);
        EXPECT_STREQ(tokens.GetToken(kTokenVirusAction), "All attachments were deleted.");
        EXPECT_FALSE(log.contains(2, "No marked MIME Entities for deletion."));
        EXPECT_EQ(log.count(1), 0u);
    }
}

// A signed message keeps its signature: without it, multipart/signed has one part and no reader
// accepts it. Attachments inside the signed content still go; a signature file anywhere else is
// an attachment like any other.
TEST_F(DeleteAttachmentAction, AllDeleteKeepsTheSignatureOfASignedMessage) {
    // Builds a multipart/signed message with boundary "sig": the signed content first, the
    // signature second.
    auto signedMessage = [](const std::string& protocol, const std::string& content, const std::string& signature) {
        return "From: a@example.org\nTo: b@example.org\nSubject: s\nMIME-Version: 1.0\n"
               "Content-Type: multipart/signed; protocol=\"" + protocol + "\"; micalg=sha-256; boundary=\"sig\"\n\n"
               "--sig\n" + content + "\n--sig\n" + signature + "\n--sig--\n";
    };
    const std::string withPdf =
        "Content-Type: multipart/mixed; boundary=\"in\"\n\n--in\nContent-Type: text/plain\n\nSigned text.\n"
        "--in\nContent-Type: application/pdf; name=\"r.pdf\"\nContent-Disposition: attachment; filename=\"r.pdf\"\n"
        "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n--in--";
    struct Case {
        const char* name;
        std::string message;
        std::vector<std::string> left;
    } cases[] = {
        {"S/MIME smime.p7s", mimetest::fixture("signed.eml"), {"1 text/plain", "2 application/pkcs7-signature"}},
        {"old S/MIME type, attachment inside the signed content",
         signedMessage("application/x-pkcs7-signature", withPdf,
                       "Content-Type: application/X-PKCS7-Signature; name=smime.p7s\n"
                       "Content-Disposition: attachment; filename=smime.p7s\nContent-Transfer-Encoding: base64\n\n"
                       "AAECAwQF"),
         {"1 multipart/mixed", "1.1 text/plain", "2 application/x-pkcs7-signature"}},
        {"OpenPGP with a file name",
         signedMessage("application/pgp-signature", "Content-Type: text/plain\n\nSigned text.",
                       "Content-Type: application/pgp-signature; name=\"signature.asc\"\n"
                       "Content-Disposition: attachment; filename=\"signature.asc\"\n\n"
                       "-----BEGIN PGP SIGNATURE-----\nabc\n-----END PGP SIGNATURE-----"),
         {"1 text/plain", "2 application/pgp-signature"}},
        {"a signature file outside multipart/signed",
         "From: a@example.org\nTo: b@example.org\nSubject: s\nMIME-Version: 1.0\n"
         "Content-Type: multipart/mixed; boundary=\"m\"\n\n--m\nContent-Type: text/plain\n\nText.\n"
         "--m\nContent-Type: application/pkcs7-signature; name=smime.p7s\n"
         "Content-Disposition: attachment; filename=smime.p7s\n\nAAECAwQF\n--m--\n",
         {"1 text/plain"}},
    };
    // The signature stays as part 2 in each multipart/signed case, and the PDF inside the signed
    // content goes. Outside multipart/signed, smime.p7s is deleted like any attachment.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mimetest::MessagePtr m = mimetest::parse(c.message);
        ASSERT_TRUE(m);
        ActDeleteAttachment action;
        ASSERT_TRUE(action.construct("T", 1));
        bool consumed = false;
        EXPECT_TRUE(run(action, m.get(), consumed));
        EXPECT_EQ(paths(m.get()), c.left);
        EXPECT_EQ(log.count(1), 0u);
    }
}

// Token 8 with all-delete off still fills token 43: the Japanese text for "ja" and the English one
// for "fr". A missing resource directory gives the built-in "Delete all attachments".
TEST_F(DeleteAttachmentAction, VirusActionTextFollowsTheLocaleAndHasADefault) {
    struct Case {
        const char* directory;
        const char* locale;
        const char* text;
    } cases[] = {
        {FA_TEST_DATA "/../../resources", "ja", "添付ファイルはすべて削除されました。"},
        {FA_TEST_DATA "/../../resources", "fr", "All attachments were deleted."},
        {FA_TEST_DATA "/no-such-directory", "", "Delete all attachments"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        KOLM::OvResbundle::setResourceDirectory(c.directory);
        KOLM::OvCachedResbundle::setLocale(c.locale);
        tokens.clear();
        tokens.AddReplaceToken(8, "1");
        ActDeleteAttachment action;
        action.setAllDelete(false);
        EXPECT_TRUE(run(action));
        EXPECT_STREQ(tokens.GetToken(kTokenVirusAction), c.text);
    }
}

// The scanner's all-delete flag is the message's, not the action's: the next clean message of
// the same rule keeps its attachments.
TEST_F(DeleteAttachmentAction, TheScanFlagDoesNotStickToTheAction) {
    // Token 8, the scan's all-delete flag, strips this message's attachments. It leaves
    // allDelete() false and serialize() "F", so a clean message without token 8 comes through byte
    // for byte.
    ActDeleteAttachment action;
    action.setAllDelete(false);
    tokens.AddReplaceToken(8, "1");
    EXPECT_TRUE(run(action));
    EXPECT_EQ(mimetest::write(msg.get()).find("report.pdf"), std::string::npos);
    EXPECT_FALSE(action.allDelete());
    EXPECT_EQ(action.serialize(), "F");

    tokens.clear();
    mimetest::MessagePtr clean = mimetest::parse(mimetest::fixture("mixed-attachments.eml"));
    bool consumed = false;
    EXPECT_TRUE(run(action, clean.get(), consumed));
    EXPECT_EQ(mimetest::write(clean.get()), mimetest::fixture("mixed-attachments.eml"));
}

// A marked root entity with a virus name is emptied rather than removed. It becomes one iso-8859-1
// text/plain part ending in a newline and one space, logged at level 3, and the message is not
// consumed.
TEST_F(DeleteAttachmentAction, AMarkedRootWithAVirusIsClearedToOneBlank) {
    mimetest::MessagePtr m = mimetest::parse(mimetest::fixture("mixed-attachments.eml"));
    tokens.AddReplaceToken(42, "EICAR");
    tokens.AddReplaceToken(0, handleItem(1, m->rootEntity()).c_str());
    ActDeleteAttachment action;
    action.setAllDelete(false);
    bool consumed = false;
    EXPECT_TRUE(run(action, m.get(), consumed));
    EXPECT_FALSE(consumed);
    EXPECT_TRUE(log.contains(3, "[DeleteAttachment]The deleted entity is root entity,just clear content"));
    auto parts = OvMsg_ListParts(m.get());
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].contentType, "text/plain");
    EXPECT_EQ(parts[0].charset, "iso-8859-1");
    std::string written = mimetest::write(m.get());
    EXPECT_EQ(written.substr(written.size() - 2), "\n ");
    EXPECT_EQ(written.find("report.pdf"), std::string::npos);
}

}  // namespace
