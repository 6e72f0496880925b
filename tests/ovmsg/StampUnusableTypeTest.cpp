// Stamping a body part whose Content-Type names no usable type (read as text/plain): when the
// stamp needs a new charset, the part must still read back as text/plain in that charset.
#include "IcuConv.h"
#include "MimeModel.h"
#include "MimeTestUtil.h"

#include <gtest/gtest.h>

#include <string>

using namespace mimetest;

TEST(StampUnusableType, ThePartStaysTextInTheCharsetTheStampNeeds) {
    const std::string stamp = "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC";
    const char* values[] = {"\"/", "\"", "\"text/plain", "/", "text", ";", "\"/; format=flowed"};
    for (const char* value : values) {
        for (const std::string nl : {"\n", "\r\n"}) {
            SCOPED_TRACE(std::string("Content-Type: ") + value + (nl == "\n" ? " LF" : " CRLF"));
            const std::string in = "Subject: s" + nl + "Content-Type: " + value + nl + nl + "hello" + nl;
            MessagePtr m = parse(in);
            auto* root = static_cast<ovmsg::EntityImpl*>(m->rootEntity());
            if (root->mediaType() != "text/plain") continue;  // not body text: nothing to stamp
            OvMsgResourceLocator* r = OvMsg_CreateResourceLocator(stamp.data(), 1, stamp.size(), stamp.size(), 1);
            ASSERT_EQ(m->insertStamp(2, r, 20, "utf-8", nullptr), OVMSG_OK);
            OvMsg_DeleteResourceLocator(r);
            const std::string out = write(m.get());

            MessagePtr back = parse(out);
            auto* part = static_cast<ovmsg::EntityImpl*>(back->rootEntity());
            EXPECT_EQ(part->mediaType(), "text/plain") << out;
            ASSERT_EQ(part->charset(), "utf-8") << out;
            const std::string decoded = part->decodedContent();
            EXPECT_NE(decoded.find("hello"), std::string::npos) << out;
            EXPECT_NE(decoded.find(stamp), std::string::npos) << out;
        }
    }
}
