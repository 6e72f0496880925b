// Adding a part to a message whose body is an enclosed message keeps the enclosure whole.
#include <gtest/gtest.h>

#include "MimeTestUtil.h"

namespace {

using mimetest::parse;
using mimetest::write;

// A message whose whole body is an enclosed message: adding a part to it must keep the
// enclosed message, not just its envelope of headers.
TEST(OvMsgEnclosureEdit, AddingAPartToAForwardedMessageKeepsTheEnclosure) {
    const std::string forwarded =
        "From: a@example.org\nTo: b@example.org\nSubject: fwd\nMIME-Version: 1.0\n"
        "Content-Type: message/rfc822\n\n"
        "From: c@example.org\nTo: d@example.org\nSubject: inner\n\nThe enclosed text.\n";
    auto outer = parse(forwarded);
    ASSERT_TRUE(outer);
    auto donor = parse("From: x@example.org\nSubject: note\nContent-Type: text/plain\n\nA note.\n");
    ASSERT_TRUE(donor);
    ASSERT_EQ(outer->rootEntity()->insertChildEntity(donor->rootEntity(), -1), 0);
    std::string out = write(outer.get());
    EXPECT_NE(out.find("The enclosed text."), std::string::npos) << out;
    EXPECT_NE(out.find("Subject: inner"), std::string::npos) << out;
    EXPECT_NE(out.find("A note."), std::string::npos) << out;
    // The result parses back with the enclosure and the new part side by side.
    auto again = parse(out);
    ASSERT_TRUE(again);
    bool sawRfc822 = false;
    for (const auto& p : OvMsg_ListParts(again.get())) sawRfc822 = sawRfc822 || p.contentType == "message/rfc822";
    EXPECT_TRUE(sawRfc822) << out;
}

}  // namespace
