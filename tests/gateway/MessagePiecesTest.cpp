// A message on its way to an SMTP peer lies in pieces: the received bytes where they are, only
// what changed copied. Together the pieces must be exactly the written message.
#include <gtest/gtest.h>

#include <string>

#include "MessagePieces.h"
#include "msgu.h"
#include "ovmsg/MimeTestUtil.h"

using namespace mimetest;

namespace {

std::string joined(const gw::MessagePieces& pieces) {
    std::string out;
    for (const gw::ByteRange& r : pieces.ranges()) out.append(r.data, r.size);
    return out;
}

}  // namespace

TEST(MessagePieces, AreTheWrittenMessageWithOnlyItsChangesCopied) {
    const std::string large = largeMessage(4u * 1024 * 1024);
    const struct {
        const char* name;
        std::string in;
        bool edit;
        size_t copiedAtMost;
    } cases[] = {
        {"unchanged", large, false, 0},
        {"a header changed", large, true, 4096},
        {"small, changed", "From: a@example.org\nSubject: s\n\nbody\n", true, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessagePtr m = parse(c.in);
        ASSERT_TRUE(m);
        if (c.edit) {
            ASSERT_TRUE(msgu::setHeader(m->rootEntity(), "Subject", "changed on the way", nullptr));
        }
        gw::MessagePieces pieces;
        ASSERT_EQ(OvMsg_WriteMailMessageTo(m.get(), pieces), 0);
        EXPECT_TRUE(joined(pieces) == write(m.get()));
        EXPECT_LE(pieces.copiedBytes(), c.copiedAtMost);
    }
}
