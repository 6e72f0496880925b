// What a body's bytes are like (8-bit, NUL, kinds of line break, longest line) decides whether a
// stamp may go into its own bytes and which transfer encoding a part needs. The scan reads eight
// bytes at a time; it must tell exactly what a byte-by-byte reading tells, wherever in a word the
// telling byte sits.
#include "TransferCoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace {

ovmsg::ContentFacts byteByByte(const std::string& s) {
    ovmsg::ContentFacts f;
    size_t line = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool breaks = c == '\n' || (c == '\r' && (i + 1 == s.size() || s[i + 1] != '\n'));
        if (c == '\n') (i > 0 && s[i - 1] == '\r' ? f.crLf : f.bareLf) = true;
        if (c == '\r' && breaks) f.bareCr = true;
        if (breaks) {
            f.longestLine = std::max(f.longestLine, line);
            line = 0;
            continue;
        }
        if (c == '\r') continue;
        f.eightBit = f.eightBit || c >= 0x80;
        f.nul = f.nul || c == 0;
        ++line;
    }
    f.longestLine = std::max(f.longestLine, line);
    return f;
}

std::string describe(const ovmsg::ContentFacts& f) {
    return std::string("8bit=") + char('0' + f.eightBit) + " nul=" + char('0' + f.nul) + " cr=" + char('0' + f.bareCr) +
           " lf=" + char('0' + f.bareLf) + " crlf=" + char('0' + f.crLf) + " longest=" + std::to_string(f.longestLine);
}

}  // namespace

TEST(ContentFacts, TheWordScanTellsWhatAByteByByteReadingTells) {
    // One telling byte at every offset of a few words of plain text.
    const std::string plain(37, 'a');
    for (const std::string& special : {std::string("\n"), std::string("\r"), std::string("\r\n"), std::string(1, '\0'),
                                      std::string("\xc3\xa9"), std::string("\x80")}) {
        for (size_t at = 0; at <= plain.size(); ++at) {
            std::string s = plain;
            s.insert(at, special);
            EXPECT_EQ(describe(ovmsg::analyse(s)), describe(byteByByte(s))) << "at " << at;
        }
    }
    // Random mixtures, biased towards the bytes that matter.
    std::mt19937 random(7);
    const char alphabet[] = {'a', 'b', ' ', '\n', '\r', '\0', '\x80', '\xff', '\x7f', '\x01', '\x0e', '\x8a'};
    for (int round = 0; round < 3000; ++round) {
        std::string s(random() % 300, 'x');
        const unsigned spice = 1 + random() % 40;
        for (char& c : s) c = random() % spice == 0 ? alphabet[random() % sizeof alphabet] : 'q';
        EXPECT_EQ(describe(ovmsg::analyse(s)), describe(byteByByte(s))) << round;
    }
}
