// The stamp's line limit: long lines are divided at character boundaries in every charset
// (stateful ones measured with their escapes), texts the limiter cannot search are left alone,
// the long-line log is summarised after ten lines, and the limit is read again at each call.
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ActStamp.h"
#include "ActionUtils.h"
#include "support/FakeHost.h"

namespace {

class LineLimit : public ::testing::Test {
protected:
    void SetUp() override { limitTo(10); }
    void TearDown() override {
        fakes::MapSettings defaults;
        ActStamp::init(defaults, log);
        ActionUtils::reset();
    }
    void limitTo(int limit) {
        fakes::MapSettings settings;
        settings.set("MessageModule", "DisclaimerLineLimit", std::to_string(limit));
        ActionUtils::init(settings, log);
        ActStamp::init(settings, log);
        log.lines.clear();
    }
    std::vector<std::string> l1() const {
        std::vector<std::string> out;
        for (const auto& l : log.lines)
            if (l.first == 1) out.push_back(l.second);
        return out;
    }
    std::string convert(const std::string& utf8, const char* charset) {
        UErrorCode status = U_ZERO_ERROR;
        std::vector<char> buf(utf8.size() * 4 + 16);
        int32_t n = ucnv_convert(charset, "utf-8", buf.data(), static_cast<int32_t>(buf.size()), utf8.data(),
                                 static_cast<int32_t>(utf8.size()), &status);
        EXPECT_FALSE(U_FAILURE(status)) << charset;
        return std::string(buf.data(), static_cast<size_t>(n));
    }

    fakes::CaptureLog log{3};
    ActStamp stamp;
};

struct Example {
    const char* name;
    const char* charset;
    int limit;
    std::string in;
    bool divided;
    std::string out;
    std::vector<std::string> logged;
};

TEST_F(LineLimit, DividesLongLinesAtCharacterBoundaries) {
    const std::vector<Example> examples = {
        {"line with its break", "us-ascii", 10, "abcdefghijklmno\r\n", true, "abcdefghij\r\nklmno\r\n",
         {"Long line detected '17'", "Long line divided '12'"}},
        {"last line without a break", "us-ascii", 10, "abcdefghijklmno", true, "abcdefghij\r\nklmno",
         {"Long line detected '15'", "Long line divided '12'"}},
        {"exactly limit plus break", "us-ascii", 10, "abcdefghij\r\n", false, "abcdefghij\r\n", {}},
        {"last line of limit plus two", "us-ascii", 10, "ab\r\nabcdefghijkl", false, "ab\r\nabcdefghijkl", {}},
        {"twice the limit: the own break follows alone", "iso-8859-1", 10, "abcdefghijklmnopqrst\r\n", true,
         "abcdefghij\r\nklmnopqrst\r\n\r\n",
         {"Long line detected '22'", "Long line divided '12'", "Long line divided '12'"}},
        {"final break adds no empty line", "us-ascii", 10, "x\r\nabcdefghijklmno\r\n", true,
         "x\r\nabcdefghij\r\nklmno\r\n", {"Long line detected '17'", "Long line divided '12'"}},
        {"lone CR and LF count as characters", "us-ascii", 10, "abcd\refgh\nijkl\r\n", true,
         "abcd\refgh\n\r\nijkl\r\n", {"Long line detected '16'", "Long line divided '12'"}},
        {"three-byte characters are never split", "utf-8", 10, "\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86\xE3\x81\x88\xE3\x81\x8A\r\n",
         true, "\xE3\x81\x82\xE3\x81\x84\xE3\x81\x86\r\n\xE3\x81\x88\xE3\x81\x8A\r\n",
         {"Long line detected '17'", "Long line divided '11'"}},
        {"a character longer than the limit closes an empty piece first", "utf-8", 1, "\xE6\x97\xA5\xE6\x9C\xAC",
         true, "\r\n\xE6\x97\xA5\r\n\xE6\x9C\xAC",
         {"Long line detected '6'", "Long line divided '2'", "Long line divided '5'"}},
        // Five kanji are 10 bytes in Shift_JIS: with a limit of 9 only four fit.
        {"two-byte characters are never split", "shift_jis", 9,
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x96\x87\xE5\xAD\x97\r\n", true,
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE6\x96\x87\r\n\xE5\xAD\x97\r\n",
         {"Long line detected '12'", "Long line divided '10'"}},
        // In iso-2022-jp every piece carries its own escape sequences: ESC $ B + 2 kanji + ESC ( B + CR LF.
        {"stateful pieces are measured with their escapes", "iso-2022-jp", 10,
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\r\n", true,
         "\xE6\x97\xA5\xE6\x9C\xAC\r\n\xE8\xAA\x9E\r\n",
         {"Long line detected '14'", "Long line divided '12'"}},
    };
    for (const auto& ex : examples) {
        SCOPED_TRACE(ex.name);
        limitTo(ex.limit);
        std::string text = ex.in;
        EXPECT_EQ(stamp.modifyIfHasLimitLine(text, ex.charset), ex.divided);
        EXPECT_EQ(text, ex.out);
        EXPECT_EQ(l1(), ex.logged);
    }
}

TEST_F(LineLimit, RefusalsLeaveTheTextAlone) {
    const std::string longLine(40, 'a');
    struct Case {
        const char* name;
        std::string in;
        const char* charset;
    } cases[] = {
        {"empty text", "", "utf-8"},
        {"no charset", longLine, nullptr},
        {"unknown charset", longLine, "x-no-such-charset"},
        // Line breaks and text with zero bytes cannot be searched bytewise.
        {"utf-16", longLine, "utf-16"},
        {"utf-16be", longLine, "utf-16be"},
        {"utf-16le", longLine, "utf-16le"},
        {"utf-32", longLine, "utf-32"},
        // A NUL in the stamp would cut the stamp short.
        {"zero byte in the stamp", longLine + std::string(1, '\0') + longLine, "utf-8"},
        // Characters the destination cannot hold would come back as substitutes: keep them.
        {"unrepresentable characters", longLine + "\xE6\x97\xA5\xE6\x9C\xAC", "iso-8859-1"},
        {"half-width kana in iso-2022-jp", longLine + "\xEF\xBD\xB6", "iso-2022-jp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.in;
        EXPECT_FALSE(stamp.modifyIfHasLimitLine(text, c.charset));
        EXPECT_EQ(text, c.in);
        EXPECT_TRUE(l1().empty());
    }
}

TEST_F(LineLimit, SurrogatePairsStayWhole) {
    // "abcdefg" + U+1F600: the lone high surrogate would measure as a 3-byte substitute and fit.
    std::string text = "abcdefg\xF0\x9F\x98\x80hij";
    EXPECT_TRUE(stamp.modifyIfHasLimitLine(text, "utf-8"));
    EXPECT_EQ(text, "abcdefg\r\n\xF0\x9F\x98\x80hij");
    EXPECT_EQ(text.find("\xEF\xBF\xBD"), std::string::npos);
}

TEST_F(LineLimit, LongJapaneseLinesAreDividedInTwoByteCharsets) {
    limitTo(990);
    std::string line;
    for (int i = 0; i < 700; ++i) line += (i % 2) ? "\xE8\xAA\x9E" : "\xE6\x97\xA5";  // 1400 bytes in Shift_JIS
    for (const char* charset : {"shift_jis", "big5", "euc-jp", "iso-2022-jp"}) {
        SCOPED_TRACE(charset);
        std::string text = line + "\r\n" + line;
        ASSERT_TRUE(stamp.modifyIfHasLimitLine(text, charset));
        std::string encoded = convert(text, charset);
        size_t start = 0, longest = 0;
        for (size_t pos; (pos = encoded.find("\r\n", start)) != std::string::npos; start = pos + 2)
            longest = std::max(longest, pos - start);
        longest = std::max(longest, encoded.size() - start);
        EXPECT_LE(longest, 990u);
        std::string joined;  // nothing but line breaks was added
        for (char c : text)
            if (c != '\r' && c != '\n') joined += c;
        EXPECT_EQ(joined, line + line);
    }
}

// A stamp divided into many lines logs its first ten long-line lines as they are and one line
// counting the rest, in the UTF-8 way and the general way alike.
TEST_F(LineLimit, LongLineLogIsSummarisedAfterTenLines) {
    struct Case {
        const char* name;
        const char* charset;
        int limit;
        std::string text;
        size_t logLines;  // long-line lines the stamp gives, one per long line and division
    };
    const Case cases[] = {
        {"ten lines: no summary", "utf-8", 10, std::string(100, 'x'), 10},
        {"eleven lines", "utf-8", 10, std::string(110, 'x'), 11},
        {"eleven lines, general way", "iso-8859-1", 10, std::string(110, 'x'), 11},
        // The first line's own break follows its last full piece alone: one division more.
        {"two long lines", "shift_jis", 10, std::string(60, 'x') + "\r\n" + std::string(60, 'y'), 13},
        {"a megabyte subject", "utf-8", 990, std::string(1000000, 's'), 1 + 1000000 / 990},
        {"a megabyte subject, general way", "iso-8859-1", 990, std::string(1000000, 's'), 1 + 1000000 / 990},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        limitTo(c.limit);
        std::string text = c.text;
        ASSERT_TRUE(stamp.modifyIfHasLimitLine(text, c.charset));
        const std::vector<std::string> logged = l1();
        ASSERT_EQ(logged.size(), std::min<size_t>(c.logLines, 11));
        for (size_t i = 0; i < std::min<size_t>(c.logLines, 10); ++i) {
            EXPECT_TRUE(logged[i].rfind("Long line detected '", 0) == 0 || logged[i].rfind("Long line divided '", 0) == 0)
                << logged[i];
        }
        if (c.logLines > 10) {
            EXPECT_EQ(logged.back(), "... " + std::to_string(c.logLines - 10) + " more lines cut");
        }
        // Every line was divided all the same.
        size_t longest = 0, start = 0;
        for (size_t pos; (pos = text.find("\r\n", start)) != std::string::npos; start = pos + 2)
            longest = std::max(longest, pos - start);
        EXPECT_LE(std::max(longest, text.size() - start), static_cast<size_t>(c.limit));
    }
}

TEST_F(LineLimit, ReadsTheLimitAtEachCall) {
    std::string text(30, 'x');
    limitTo(20);
    EXPECT_TRUE(stamp.modifyIfHasLimitLine(text, "utf-8"));
    EXPECT_EQ(text, std::string(20, 'x') + "\r\n" + std::string(10, 'x'));
    limitTo(998);
    text.assign(30, 'x');
    EXPECT_FALSE(stamp.modifyIfHasLimitLine(text, "utf-8"));
}

}  // namespace
