// The entity walk: nextEntity keeps the depth-first order of the tree on every fixture and
// corpus message and after parts are added or removed, visiting each entity once, and the
// part list keeps its sizes after edits.
#include "MimeModel.h"
#include "MimeTestUtil.h"
#include "msgu.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

using namespace mimetest;

namespace {

// The order the walk must follow, taken from the tree itself.
void depthFirst(const ovmsg::EntityImpl* e, std::vector<OvMsgEntity*>& out) {
    out.push_back(const_cast<ovmsg::EntityImpl*>(e));
    for (const ovmsg::EntityImpl* c : e->children()) depthFirst(c, out);
}

std::vector<OvMsgEntity*> expectedOrder(OvMsgMailMessage* m) {
    std::vector<OvMsgEntity*> out;
    depthFirst(dynamic_cast<ovmsg::EntityImpl*>(m->rootEntity()), out);
    return out;
}

void expectWalkFollowsTree(OvMsgMailMessage* m) {
    std::vector<OvMsgEntity*> walked = walk(m);
    EXPECT_EQ(walked, expectedOrder(m));
    EXPECT_EQ(std::set<OvMsgEntity*>(walked.begin(), walked.end()).size(), walked.size()) << "an entity came twice";
    for (OvMsgEntity* e : walked) EXPECT_TRUE(msgu::existEntity(m, e));
}

// The part list's size of every container is the length its bytes are written with.
void expectListedSizes(OvMsgMailMessage* m) {
    for (const OvMsgPartInfo& p : OvMsg_ListParts(m)) {
        const auto* e = dynamic_cast<const ovmsg::EntityImpl*>(p.entity);
        ASSERT_NE(e, nullptr);
        if (e->isMultipart() || !e->children().empty()) {
            EXPECT_EQ(p.size, ovmsg::serialiseEntity(e).size()) << p.path;
        }
    }
}

std::string siblings(int n) {
    std::string m = "From: a@example.org\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
    for (int i = 0; i < n; ++i) m += "--b\r\nContent-Type: text/plain; name=\"p" + std::to_string(i) + "\"\r\n\r\nx\r\n";
    return m + "--b--\r\n";
}

std::string partName(OvMsgEntity* e) { return e->attachmentNameInfo().fileName; }

OvMsgResourceLocator* textLocator(const std::string& text) {
    return OvMsg_CreateResourceLocator(text.data(), 1, text.size(), text.size(), 0);
}

}  // namespace

TEST(OvMsgWalk, FollowsTheTreeOnEveryFixtureAndCorpusMessage) {
    std::vector<std::string> files = fixtureFiles();
    std::vector<std::string> corpus = listDir(corpusDir());
    files.insert(files.end(), corpus.begin(), corpus.end());
    ASSERT_GT(files.size(), 20u);
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        MessagePtr m = parse(readFile(f));
        ASSERT_TRUE(m);
        expectWalkFollowsTree(m.get());
        expectListedSizes(m.get());
    }
}

// Each edit follows a full walk, so that whatever the walk remembered about sibling positions
// is out of date when the next walk starts.
TEST(OvMsgWalk, FollowsTheTreeAfterPartsAreAddedAndRemoved) {
    MessagePtr m = parse(siblings(6));
    MessagePtr donor = parse(fixture("nested-rfc822.eml"));
    ASSERT_TRUE(m && donor);
    OvMsgEntity* root = m->rootEntity();
    auto part = [&](size_t i) { return dynamic_cast<ovmsg::EntityImpl*>(root)->children().at(i); };
    auto names = [&] {
        std::vector<std::string> out;
        for (OvMsgEntity* e : walk(m.get())) out.push_back(partName(e));
        return out;
    };
    expectWalkFollowsTree(m.get());

    struct Edit {
        const char* name;
        std::function<bool()> apply;
    };
    const std::vector<Edit> edits = {
        {"remove the first part", [&] { return msgu::removeEntityAndDummyParent(part(0), nullptr); }},
        {"remove a middle part", [&] { return msgu::removeEntityAndDummyParent(part(2), nullptr); }},
        {"insert a copied part in front",
         [&] { return root->insertChildEntity(walk(donor.get())[5], 0) == OVMSG_OK; }},
        {"insert an enclosed message in the middle",
         [&] { return root->insertChildEntity(donor->rootEntity(), 2) == OVMSG_OK; }},
        {"append a part", [&] { return root->insertChildEntity(walk(donor.get())[1], -1) == OVMSG_OK; }},
        {"remove the last part", [&] { return msgu::removeEntityAndDummyParent(part(4), nullptr); }},
        {"turn a leaf into a multipart",
         [&] { return part(0)->insertChildEntity(walk(donor.get())[1], -1) == OVMSG_OK; }},
        {"replace a multipart's parts with content", [&] {
             OvMsgResourceLocator* text = textLocator("plain\r\n");
             bool ok = part(0)->SetContent(text, "text/plain", nullptr, nullptr) == OVMSG_OK;
             if (!ok) OvMsg_DeleteResourceLocator(text);
             return ok;
         }},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        walk(m.get());
        ASSERT_TRUE(edit.apply());
        expectWalkFollowsTree(m.get());
        expectListedSizes(m.get());
    }
    // What is left, by the names the parts were given: p0, p3 and p5 went; the copied part
    // lost its name when its content was replaced; the enclosed message brought data.bin.
    EXPECT_EQ(names(), (std::vector<std::string>{"", "", "p1", "p2", "p4", "", "", "", "", "", "", "data.bin", ""}));
    MessagePtr again = parse(write(m.get()));
    EXPECT_EQ(walk(again.get()).size(), walk(m.get()).size());
}

TEST(OvMsgWalk, AWalkStartedAtARemovedEntityEndsAtOnce) {
    MessagePtr m = parse(siblings(3));
    std::vector<OvMsgEntity*> before = walk(m.get());
    ASSERT_EQ(before.size(), 4u);
    ASSERT_TRUE(msgu::removeEntityAndDummyParent(before[2], nullptr));
    EXPECT_EQ(before[2]->nextEntity(), nullptr);
    EXPECT_EQ(before[1]->nextEntity(), before[3]);
    expectWalkFollowsTree(m.get());
}
