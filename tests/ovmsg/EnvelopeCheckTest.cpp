// Guards the envelope checks that keep SMTP commands and sidecars free of smuggled text.
#include <gtest/gtest.h>

#include "EnvelopeCheck.h"

namespace {

// Each address is paired with the exact refusal text, and an address that breaks several rules is
// refused with the first fault: the NOTIFY case reports its angle bracket, not the spaces after
// it.
TEST(EnvelopeCheck, RecipientsAreAcceptedOrRefusedWithTheFirstFault) {
    struct Case {
        std::string address;
        const char* refusal;  // null: accepted
    } cases[] = {
        {"bob@example.com", nullptr},
        {"postmaster", nullptr},
        {"PostMaster", nullptr},
        {"\"bob smith\"@example.com", nullptr},
        {"\"a@b\"@example.com", nullptr},
        {"bob+tag@sub.example.com", nullptr},
        {"bob@[192.0.2.1]", nullptr},
        {"j\xC3\xBCrgen@b\xC3\xBC" "cher.example", nullptr},
        {"", "is empty"},
        {"bob@example.com> NOTIFY=SUCCESS ORCPT=rfc822", "holds an angle bracket"},
        {"<bob@example.com>", "holds an angle bracket"},
        {"bob@example.com\r\nRCPT TO:<eve@example.com>", "holds a line break"},
        {"bob@example.com\nx", "holds a line break"},
        {std::string("bob\0@example.com", 16), "holds a NUL byte"},
        {"bob\t@example.com", "holds a control character"},
        {"bob smith@example.com", "holds a space outside a quoted local part"},
        {"bob@exa mple.com", "holds a space in its domain"},
        {"bob", "has no domain"},
        {"@example.com", "has an empty local part"},
        {"bob@", "has an empty domain"},
        {".bob@example.com", "has a misplaced dot in its local part"},
        {"bob@example..com", "has a misplaced dot in its domain"},
        {"bo,b@example.com", "holds ',' outside a quoted local part"},
        {"\"bob@example.com", "has an unterminated quoted local part"},
        {"b\xFF" "ob@example.com", "is not valid UTF-8"},
        {std::string(65, 'a') + "@example.com", "has a local part longer than 64 bytes"},
        {std::string(64, 'a') + "@example.com", nullptr},
        {"a@" + std::string(253, 'b'), "is longer than 254 bytes"},
        {"a@" + std::string(252, 'b'), nullptr},
    };
    // The length cases sit on both sides of each limit. A 64-byte local part passes and 65 fails;
    // 'a@' plus 252 bytes is 254 in all and passes, while one more byte fails.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        std::string why;
        // checkEnvelopeRecipient returns whether the address passes and fills why with the reason
        // when it does not.
        bool ok = mailaddr::checkEnvelopeRecipient(c.address, why);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(ok) << why;
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(why, c.refusal);
        }
    }
}

// The empty reverse path is allowed for a sender, yet a bare postmaster, which passes as a
// recipient, is refused.
TEST(EnvelopeCheck, TheNullSenderIsAcceptedButPostmasterAloneIsNot) {
    std::string why;
    EXPECT_TRUE(mailaddr::checkEnvelopeSender("", why));
    EXPECT_FALSE(mailaddr::checkEnvelopeSender("postmaster", why));
    EXPECT_FALSE(mailaddr::checkEnvelopeSender("a@b> SIZE=1", why));
}

// checkEnvelope returns an empty string when all addresses pass. Otherwise it returns one message
// naming the role and the first bad address, with unprintable bytes written as \xHH in upper-case
// hex.
TEST(EnvelopeCheck, AnEnvelopeNamesItsFirstBadAddressPrintably) {
    EXPECT_EQ(mailaddr::checkEnvelope("a@example.org", {"b@example.org", "c@example.org"}), "");
    EXPECT_EQ(mailaddr::checkEnvelope("a@example.org", {"b@example.org", "c@exa\xFFmple.org"}),
              "recipient 'c@exa\\xFFmple.org' is not valid UTF-8");
    EXPECT_EQ(mailaddr::checkEnvelope("a\r\n@example.org", {"b@example.org"}),
              "sender 'a\\x0D\\x0A@example.org' holds a line break");
}

}  // namespace
