// Writing a message or part that arrived as header only (no empty line after its fields) once
// an edit gives it a body: the body must not run into the header.
#include "MimeModel.h"
#include "MimeTestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace mimetest;

namespace {

// The stamp text is searched for after each round trip: it must show up in no root header field
// and in the text of exactly one text/plain leaf.
const std::string kStamp = "STAMP-TEXT";

struct Leaf {
    std::string type;
    std::string text;
};

// Walks the listed parts in their order and keeps only those with no children, so a multipart
// never appears, only its leaves. Each listed entity is cast to EntityImpl to read its media type
// and decoded content.
std::vector<Leaf> leaves(OvMsgMailMessage* m) {
    std::vector<Leaf> out;
    for (const OvMsgPartInfo& p : OvMsg_ListParts(m)) {
        auto* e = static_cast<ovmsg::EntityImpl*>(p.entity);
        if (!e->children().empty()) continue;
        out.push_back({e->mediaType(), e->decodedContent()});
    }
    return out;
}

// Every field of the root header block, as "name: value".
std::vector<std::string> rootFields(OvMsgMailMessage* m) {
    std::vector<std::string> out;
    OvMsgEntity* root = m->rootEntity();
    for (int i = 0; i < root->headerCount(); ++i) {
        OvMsgHeaderField* f = root->headerAt(i, 1);
        // A field without a name still yields an entry, as ": value", so it can be looked up again
        // after the round trip.
        out.push_back(std::string(f->headerName() ? f->headerName() : "") + ": " + f->value(nullptr));
    }
    return out;
}

}  // namespace

TEST(OvMsgHeaderOnly, AStampGivesTheMessageABodyBelowItsHeader) {
    struct Case {
        const char* name;
        std::string in;
        size_t leavesAfter;  // a part that is not text gets a stamp part beside it
    } cases[] = {
        {"one field, no line break", "Subject: x", 1},
        {"one field, LF", "Subject: x\n", 1},
        {"two fields, CRLF", "From: a@example.org\r\nSubject: x\r\n", 1},
        {"text/plain declared", "Content-Type: text/plain\nSubject: x\n", 1},
        {"a type that takes no stamp", "Content-Type:t/t", 2},
        {"a type that takes no stamp, CRLF", "Subject: y\r\nContent-Type: application/x-y\r\n", 2},
    };
    for (const Case& c : cases) {
        // Each input is stamped at both placements, 1 and 2, which the trace names top and bottom.
        for (int placement : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + (placement == 1 ? ", top" : ", bottom"));
            MessagePtr m = parse(c.in);
            // Taken before the edit, so the check after the round trip can show that no incoming
            // field was lost or changed.
            const std::vector<std::string> fieldsBefore = rootFields(m.get());
            OvMsgResourceLocator* r = OvMsg_CreateResourceLocator(kStamp.data(), 1, kStamp.size(), kStamp.size(), 1);
            ASSERT_EQ(m->insertStamp(placement, r, 20, "utf-8", nullptr), OVMSG_OK);
            OvMsg_DeleteResourceLocator(r);
            const std::string out = write(m.get());

            // Reading the written bytes back is what exposes a body that ran into the header: the
            // stamp would then be read as part of a field and fail the next check.
            MessagePtr back = parse(out);
            const std::vector<std::string> fieldsAfter = rootFields(back.get());
            for (const std::string& f : fieldsAfter) EXPECT_EQ(f.find(kStamp), std::string::npos) << out;
            // Every field that came in is still there with its value (a new part adds MIME fields).
            for (const std::string& f : fieldsBefore) {
                // When the input's type takes no stamp, the stamp goes into a part beside it. The
                // root's incoming Content-Type is then not expected to survive unchanged, but
                // every other field still is.
                if (f.rfind("Content-Type", 0) == 0 && c.leavesAfter == 2) continue;
                EXPECT_NE(std::find(fieldsAfter.begin(), fieldsAfter.end(), f), fieldsAfter.end()) << f << "\n" << out;
            }
            const std::vector<Leaf> parts = leaves(back.get());
            ASSERT_EQ(parts.size(), c.leavesAfter) << out;
            size_t stamped = 0;
            // A bool adds 0 or 1, so this counts the text/plain leaves holding the stamp. With two
            // leaves, the other one is the input's own part of another type.
            for (const Leaf& l : parts) stamped += l.type == "text/plain" && l.text.find(kStamp) != std::string::npos;
            EXPECT_EQ(stamped, 1u) << out;
        }
    }
}

TEST(OvMsgHeaderOnly, AHeaderOnlyPartOfAMultipartTakesItsStampAsBody) {
    for (const std::string nl : {"\n", "\r\n"}) {
        SCOPED_TRACE(nl == "\n" ? "LF" : "CRLF");
        // The text/plain part's field line is followed straight by the next delimiter line, with
        // no blank line, so that part arrives header only.
        const std::string in = "Content-Type: multipart/mixed; boundary=b" + nl + nl + "--b" + nl +
                               "Content-Type: text/plain" + nl + "--b" + nl + "Content-Type: image/png" + nl + nl +
                               "iVBORw0KGgo=" + nl + "--b--" + nl;
        MessagePtr m = parse(in);
        OvMsgResourceLocator* r = OvMsg_CreateResourceLocator(kStamp.data(), 1, kStamp.size(), kStamp.size(), 1);
        // With placement 2, the stamp must become the body of the header-only text part and not a
        // new part, which is why exactly two leaves are expected.
        ASSERT_EQ(m->insertStamp(2, r, 20, "utf-8", nullptr), OVMSG_OK);
        OvMsg_DeleteResourceLocator(r);
        const std::string out = write(m.get());

        MessagePtr back = parse(out);
        const std::vector<Leaf> parts = leaves(back.get());
        ASSERT_EQ(parts.size(), 2u) << out;
        EXPECT_EQ(parts[0].type, "text/plain");
        EXPECT_NE(parts[0].text.find(kStamp), std::string::npos) << out;
        EXPECT_EQ(parts[1].type, "image/png");
        // The png part's text comes back byte for byte, so the new body did not reach into the
        // part after it.
        EXPECT_EQ(parts[1].text, "iVBORw0KGgo=") << out;
    }
}

TEST(OvMsgHeaderOnly, NewContentOfAHeaderOnlyMessageIsItsBody) {
    MessagePtr m = parse("Subject: x");
    const std::string body = "hello\n";
    OvMsgResourceLocator* r = OvMsg_CreateResourceLocator(body.data(), 1, body.size(), body.size(), 0);
    // The root arrived with its one field and no blank line, so the write must put the new body
    // below that header.
    ASSERT_EQ(m->rootEntity()->SetContent(r, "text/plain", "us-ascii", "7bit"), OVMSG_OK);
    const std::string out = write(m.get());
    MessagePtr back = parse(out);
    const std::vector<Leaf> parts = leaves(back.get());
    ASSERT_EQ(parts.size(), 1u) << out;
    // Written in the message's own line ending (CRLF, as the input has none to go by).
    EXPECT_EQ(parts[0].text, "hello\r\n") << out;
    // Finding Subject with its old value shows the body was written below the field and not
    // appended to its line.
    OvMsgHeaderField* subject = back->rootEntity()->findHeader("Subject", 0);
    ASSERT_NE(subject, nullptr) << out;
    EXPECT_STREQ(subject->value(nullptr), "x");
}
