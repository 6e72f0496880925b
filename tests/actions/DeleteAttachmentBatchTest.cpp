// Attachment deletion removes its parts as one batch (each part list rewritten once); the
// message it leaves must be byte for byte what removing the same parts one at a time leaves:
// leading parts whose delimiter carries the prologue, multiparts left empty (and so removed),
// a body that becomes the first part once an attachment before it went, enclosed messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ActDeleteAttachment.h"
#include "msgu.h"
#include "ovmsg/MimeTestUtil.h"
#include "support/FakeHost.h"
#include "support/LibraryTest.h"

namespace {

// Walks the message from rootEntity() through nextEntity(), so index 0 is always the root. Two
// parses of the same bytes give walks of the same length and order, which lets an index name the
// same part in both trees.
std::vector<OvMsgEntity*> entities(OvMsgMailMessage* m) {
    std::vector<OvMsgEntity*> out;
    for (OvMsgEntity* e = m->rootEntity(); e != nullptr; e = e->nextEntity()) out.push_back(e);
    return out;
}

// Joins one "id address" item per target with ';'. Ids count up from 1 in the order given, and
// each entity's address is written in hex. Targets at 0x1a0 and 0x2b0 give "1 1a0;2 2b0", so
// reversing the targets reverses the list the action reads.
std::string markedList(const std::vector<OvMsgEntity*>& targets) {
    std::string list;
    unsigned id = 0;
    for (OvMsgEntity* e : targets) {
        char item[64];
        snprintf(item, sizeof item, "%u %llx", ++id, static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(e)));
        list += (list.empty() ? "" : ";") + std::string(item);
    }
    return list;
}

// Which entities of a message's walk to mark: by their place in it.
using Pick = std::function<bool(size_t index, OvMsgEntity* e)>;

// Runs the action and the one-at-a-time reference side by side, and holds the adapter and name
// manager that takeAction needs.
class DeleteAttachmentBatch : public fakes::LibraryTest {
protected:
    // The action's result on the marked parts, and the same removals made one at a time.
    void expectSameAsOneByOne(const std::string& bytes, const Pick& pick, bool lastFirst) {
        // Each path gets its own parse, so the two trees share no entities. Only the walk
        // positions tie them together.
        mimetest::MessagePtr batched = mimetest::parse(bytes);
        mimetest::MessagePtr single = mimetest::parse(bytes);
        std::vector<OvMsgEntity*> a = entities(batched.get()), b = entities(single.get());
        // Without equal walks, a[i] and b[i] would stop naming the same part, and the two target
        // lists would drift apart.
        ASSERT_EQ(a.size(), b.size());
        std::vector<OvMsgEntity*> targetsA, targetsB;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!pick(i, a[i])) continue;
            targetsA.push_back(a[i]);
            targetsB.push_back(b[i]);
        }
        // Both lists are reversed together. The batch must then give the same bytes whichever
        // order the marked list names its parts in.
        if (lastFirst) {
            std::reverse(targetsA.begin(), targetsA.end());
            std::reverse(targetsB.begin(), targetsB.end());
        }
        // The marked list goes in under token 0; takeAction receives the token map together with
        // the adapter and the name manager.
        KOLM::TokenMap<ScanToken> tokens;
        tokens.AddReplaceToken(0, markedList(targetsA).c_str());
        ActDeleteAttachment action;
        action.construct("F", 1);
        bool consumed = false;
        EXPECT_TRUE(action.takeAction(batched.get(), nullptr, consumed, tokens, adapter, named));

        // The reference skips targets that are already gone, such as children of a removed part or
        // a multipart removed once it was left empty. It also skips the body, which removal never
        // touches.
        for (OvMsgEntity* e : targetsB) {
            if (!msgu::existEntity(single.get(), e) || msgu::isBody(single.get(), e)) continue;
            msgu::removeEntityAndDummyParent(e, "");
        }
        // Checks the written bytes first, then the part paths and content types. Both have to
        // agree.
        EXPECT_EQ(mimetest::write(batched.get()), mimetest::write(single.get()));
        std::vector<std::string> partsA, partsB;
        for (const auto& p : OvMsg_ListParts(batched.get())) partsA.push_back(p.path + " " + p.contentType);
        for (const auto& p : OvMsg_ListParts(single.get())) partsB.push_back(p.path + " " + p.contentType);
        EXPECT_EQ(partsA, partsB);
        // And the tree is whole: every entity the walk reaches is one of the message's.
        for (OvMsgEntity* e : entities(batched.get())) EXPECT_TRUE(msgu::existEntity(batched.get(), e));
    }

    // Passed to every takeAction call in this fixture.
    fakes::RecordingAdapter adapter;
    NamedObjMgrForScanner named;
};

// Runs every input, inline or fixture file, against every pick.
TEST_F(DeleteAttachmentBatch, LeavesWhatRemovingOneByOneLeaves) {
    const std::vector<std::pair<const char*, std::string>> messages = {
        {"attachment before the text",
         "Subject: a\nContent-Type: multipart/mixed; boundary=b\n\nprologue\n--b\nContent-Type: image/png\n"
         "Content-Disposition: attachment; filename=a.png\n\nPNG\n--b\nContent-Type: text/plain\n\ntext\n"
         "--b\nContent-Type: application/pdf\n\nPDF\n--b--\nepilogue\n"},
        {"nested multiparts",
         "Subject: n\nContent-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/alternative; "
         "boundary=i\n\n--i\nContent-Type: text/plain\n\nplain\n--i\nContent-Type: text/html\n\n<p>\n--i--\n"
         "--o\nContent-Type: multipart/mixed; boundary=j\n\n--j\nContent-Type: image/gif\n\nGIF\n--j\n"
         "Content-Type: image/jpeg\n\nJPG\n--j--\n--o--\n"},
        {"crlf with an enclosed message",
         "Subject: r\r\nContent-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: text/plain\r\n\r\nhi\r\n"
         "--o\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\nContent-Type: multipart/mixed; boundary=i\r\n"
         "\r\n--i\r\n\r\na\r\n--i\r\n\r\nb\r\n--i--\r\n--o\r\nContent-Type: application/zip\r\n\r\nZIP\r\n--o--\r\n"},
    };
    // Index 0 of a walk is the root. "Every other one" picks 1, 3, 5, …, and "all but the first
    // part" (i >= 2) skips the root and the first entity after it.
    const struct {
        const char* name;
        Pick pick;
        bool lastFirst;
    } picks[] = {
        {"every entity", [](size_t, OvMsgEntity*) { return true; }, false},
        {"every entity from the last", [](size_t, OvMsgEntity*) { return true; }, true},
        {"every other one", [](size_t i, OvMsgEntity*) { return i % 2 == 1; }, false},
        {"the leaves from the last", [](size_t, OvMsgEntity* e) { return e->entityKind() == 0; }, true},
        {"all but the first part", [](size_t i, OvMsgEntity*) { return i >= 2; }, false},
    };
    // Each input is a name and the message bytes. The name feeds SCOPED_TRACE so a failure shows
    // which input and pick it came from.
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const auto& m : messages) inputs.emplace_back(m.first, m.second);
    for (const auto& f : mimetest::fixtureFiles()) inputs.emplace_back(f, mimetest::readFile(f));
    for (const auto& in : inputs) {
        for (const auto& p : picks) {
            SCOPED_TRACE(in.first + " / " + p.name);
            expectSameAsOneByOne(in.second, p.pick, p.lastFirst);
        }
    }
}

// One text body followed by 2000 attachments, all removed in a single call. Only the body part and
// the closing delimiter may remain.
TEST_F(DeleteAttachmentBatch, AllDeleteOnManyPartsKeepsOnlyTheBody) {
    std::string m = "Subject: many\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nbody\n";
    for (int i = 0; i < 2000; ++i) {
        m += "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; filename=f" +
             std::to_string(i) + "\n\nx\n";
    }
    m += "--b--\n";
    mimetest::MessagePtr msg = mimetest::parse(m);
    ActDeleteAttachment action;
    action.construct("T", 1);
    KOLM::TokenMap<ScanToken> tokens;
    bool consumed = false;
    EXPECT_TRUE(action.takeAction(msg.get(), nullptr, consumed, tokens, adapter, named));
    EXPECT_EQ(mimetest::write(msg.get()),
              "Subject: many\nContent-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nbody\n"
              "--b--\n");
}

}  // namespace
