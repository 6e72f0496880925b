// Guards the patterns rules write for file names and types: the three wildcards, sets and
// ranges, case-insensitive matching beyond ASCII, names that are not UTF-8, and the patterns
// that must be refused at start-up rather than match something unexpected.
#include <gtest/gtest.h>

#include <string>

#include "NameGlob.h"

namespace {

TEST(NameGlob, MatchesTheWholeNameCaseInsensitively) {
    struct Case {
        const char* pattern;
        std::string name;
        bool matches;
    };
    const Case cases[] = {
        {"*.exe", "invoice.pdf.exe", true},
        {"*.exe", "invoice.EXE", true},
        {"*.EXE", "invoice.exe", true},
        {"*.exe", "invoice.exe.pdf", false},
        {"*.exe", "exe", false},
        {"*.exe", ".exe", true},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"?", "", false},
        {"?", "a", true},
        {"?", "\xC3\xA9", true},  // one character, two bytes
        {"??", "\xC3\xA9", false},
        {"a*b*c", "aXXbYYbZZc", true},
        {"a*b*c", "aXXbYYbZZ", false},
        {"*a*a*a*a*b", std::string(200, 'a'), false},  // many retries, still ends
        {"application/*", "application/x-dosexec", true},
        {"application/*", "text/plain", false},
        {"*/x-*exec*", "application/x-dosexec", true},
        {"[abc].txt", "B.txt", true},
        {"[abc].txt", "d.txt", false},
        {"[!abc].txt", "d.txt", true},
        {"[^abc].txt", "a.txt", false},
        {"[a-c]x", "Cx", true},
        {"[A-C]x", "bx", true},
        {"[]]", "]", true},
        {"[!]]", "]", false},
        {"[a-]", "-", true},
        {"x\\*", "x*", true},
        {"x\\*", "xy", false},
        {"\\[a]", "[a]", true},
        {"*.\xD0\xB4\xD0\xBE\xD0\xBA", "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82.\xD0\x94\xD0\x9E\xD0\x9A", true},
        {"[\xD0\xB0-\xD1\x8F]*", "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82", true},
        {"stra\xC3\x9F" "e", "STRA\xC3\x9F" "E", true},
        {"*.exe", "bad\xFF.exe", true},  // a byte that is not UTF-8 is one character
        {"bad?.exe", "bad\xFF.exe", true},
        {"bad[a-z].exe", "bad\xFF.exe", false},
        {"bad[!a-z].exe", "bad\xFF.exe", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.name);
        gw::NameGlob glob;
        gw::Status s = gw::NameGlob::compile(c.pattern, glob);
        ASSERT_TRUE(s.ok()) << s.text();
        EXPECT_EQ(glob.matches(c.name), c.matches);
    }
}

TEST(NameGlob, RefusesBrokenPatternsWithTheReason) {
    struct Case {
        const char* pattern;
        const char* fault;
    };
    const Case cases[] = {
        {"[abc", "'[' without its ']'"},
        {"*.[ex", "'[' without its ']'"},
        {"[]", "'[' without its ']'"},
        {"x\\", "'\\' at the end"},
        {"[z-a]", "runs backwards"},
        {"bad\xFF", "not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        gw::NameGlob glob;
        ASSERT_TRUE(gw::NameGlob::compile("keep", glob).ok());
        gw::Status s = gw::NameGlob::compile(c.pattern, glob);
        ASSERT_FALSE(s.ok());
        EXPECT_TRUE(s.permanent());
        EXPECT_NE(s.text().find(c.pattern), std::string::npos) << s.text();
        EXPECT_NE(s.text().find(c.fault), std::string::npos) << s.text();
        EXPECT_EQ(glob.pattern(), "keep");  // a refused pattern leaves the old one
        EXPECT_TRUE(glob.matches("KEEP"));
    }
}

}  // namespace
