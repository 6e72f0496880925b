// The line limiter against the slow, literal form of the same rules, on generated stamps.
#include <gtest/gtest.h>
#include <unicode/ucnv.h>

#include <random>
#include <string>
#include <vector>

#include "ActStamp.h"
#include "ActionUtils.h"
#include "support/FakeHost.h"
#include "support/LineLimitOracle.h"

namespace {

// Characters for stamps, as UTF-8; each charset gets those that survive a trip through it.
const char* const kWide[] = {
    "\xC3\xA9", "\xC3\xBC", "\xC3\x9F", "\xC3\xB1", "\xCE\xB1", "\xD0\x96",                          // é ü ß ñ α Ж
    "\xE6\x97\xA5", "\xE6\x9C\xAC", "\xE4\xB8\xAD", "\xE6\x96\x87", "\xE5\xAD\x97", "\xE4\xBA\xBA",  // 日本中文字人
    "\xE5\xA4\xA7", "\xE5\xB1\xB1", "\xE5\xB7\x9D", "\xE6\x9C\x88", "\xE6\x9C\xA8", "\xE6\xB0\xB4",  // 大山川月木水
    "\xE8\xAA\x9E", "\xE9\x9B\xBB", "\xE8\xA9\xB1", "\xE4\xBC\x9A", "\xE7\xA4\xBE", "\xE5\xAD\xA6",  // 語電話会社学
    "\xE3\x81\x82", "\xE3\x81\x8B", "\xE3\x82\x93", "\xE3\x82\xA2", "\xE3\x83\xB3", "\xE3\x83\xBC",  // あかんアンー
    "\xEA\xB0\x80", "\xED\x95\x9C", "\xEF\xBD\xB6", "\xE2\x82\xAC", "\xE2\x80\x94",                  // 가 한 ｶ € —
    "\xF0\x9F\x98\x80", "\xF0\xA0\xAE\xB7",                                                          // 😀 𠮷
};

bool survives(const char* charset, const std::string& utf8) {
    const std::string text = utf8 + utf8;  // a second copy shows state that a lone character hides
    oracle::Converter u8 = oracle::open("utf-8");
    oracle::Converter dst = oracle::open(charset);
    if (!u8 || !dst) return false;
    std::u16string units, back;
    if (!oracle::decode(u8.get(), text.data(), text.size(), units)) return false;
    std::vector<char> buf(units.size() * 16 + 64);
    int32_t n = oracle::encode(dst.get(), units, buf.data(), static_cast<int32_t>(buf.size() - 1));
    return n > 0 && oracle::decode(dst.get(), buf.data(), static_cast<size_t>(n), back) && back == units;
}

std::vector<std::string> poolFor(const char* charset) {
    std::vector<std::string> pool;
    for (const char* c : kWide)
        if (survives(charset, c)) pool.push_back(c);
    return pool;
}

class StampMaker {
public:
    StampMaker(unsigned seed, std::vector<std::string> wide) : _rng(seed), _wide(std::move(wide)) {}

    // kind 0 ASCII, 1 wide characters, 2 mixed with lone CR and LF; `units` characters in all.
    std::string make(int kind, size_t units, int breakEvery) {
        std::string s;
        for (size_t i = 0; i < units; ++i) {
            if (breakEvery > 0 && pick(breakEvery) == 0) {
                s += "\r\n";
                continue;
            }
            int what = kind == 0 ? 0 : kind == 1 ? 1 : static_cast<int>(pick(12));
            if (what == 1 && _wide.empty()) what = 0;
            if (what == 0 || what > 3) {
                s += static_cast<char>("abcdefghijklmnopqrstuvwxyz0123456789 .,-"[pick(40)]);
            } else if (what == 1) {
                s += _wide[pick(_wide.size())];
            } else {
                s += what == 2 ? "\r" : "\n";
            }
        }
        return s;
    }
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(_rng); }

private:
    std::mt19937 _rng;
    std::vector<std::string> _wide;
};

class LineLimitOracle : public ::testing::Test {
protected:
    void SetUp() override { ActionUtils::init(settings, log); }
    void TearDown() override {
        fakes::MapSettings defaults;
        ActStamp::init(defaults, log);
        ActionUtils::reset();
    }
    void limitTo(int limit) {
        settings.set("MessageModule", "DisclaimerLineLimit", std::to_string(limit));
        ActStamp::init(settings, log);
    }
    // The oracle logs every long line and division; the limiter writes the first ten of those
    // lines and then one line counting the rest.
    static std::vector<std::string> summarised(std::vector<std::string> lines) {
        const size_t kWritten = 10;
        if (lines.size() <= kWritten) return lines;
        const size_t rest = lines.size() - kWritten;
        lines.resize(kWritten);
        lines.push_back("... " + std::to_string(rest) + " more lines cut");
        return lines;
    }
    // Runs both on one stamp; returns whether the stamp was divided.
    bool compare(const std::string& stamp, const char* charset, int limit) {
        limitTo(limit);
        log.lines.clear();
        std::string fast = stamp;
        bool fastResult = action.modifyIfHasLimitLine(fast, charset);
        std::vector<std::string> fastLog;
        for (const auto& l : log.lines)
            if (l.first == 1) fastLog.push_back(l.second);

        std::string slow = stamp;
        std::vector<std::string> slowLog;
        bool slowResult = oracle::limitLines(slow, charset, limit, &slowLog);
        EXPECT_EQ(fastResult, slowResult) << charset << " limit " << limit << " stamp " << ::testing::PrintToString(stamp);
        EXPECT_EQ(fast, slow) << charset << " limit " << limit;
        EXPECT_EQ(fastLog, summarised(slowLog)) << charset << " limit " << limit;
        return slowResult;
    }

    fakes::MapSettings settings;
    fakes::CaptureLog log{3};
    ActStamp action;
};

TEST_F(LineLimitOracle, MatchesOnGeneratedStamps) {
    const int limits[] = {1, 2, 3, 5, 7, 10, 16, 33, 64, 100, 250, 990};
    const char* charsets[] = {"utf-8", "iso-8859-1", "shift_jis", "euc-jp", "gb18030", "big5", "iso-2022-jp"};
    unsigned seed = 1;
    for (const char* charset : charsets) {
        StampMaker maker(seed++, poolFor(charset));
        int divided = 0, total = 0;
        for (int round = 0; round < 600 && !HasFailure(); ++round) {
            int kind = round % 3;
            int limit = limits[maker.pick(std::size(limits))];
            size_t units = 1 + maker.pick(limit >= 100 ? 1500 : 200);
            int breakEvery = static_cast<int>(maker.pick(4)) * 15;  // 0: one line
            divided += compare(maker.make(kind, units, breakEvery), charset, limit);
            ++total;
        }
        // Very long single lines at the usual limit.
        for (int round = 0; round < 6 && !HasFailure(); ++round) {
            divided += compare(maker.make(round % 3, 3000 + maker.pick(3000), 0), charset, 990);
            ++total;
        }
        SCOPED_TRACE(charset);
        EXPECT_GT(divided, total / 3) << "too few stamps were long enough to divide";
    }
}

TEST_F(LineLimitOracle, MatchesOnIllFormedUtf8) {
    // ICU reads bad bytes as U+FFFD; the stamp is divided as ICU reads it.
    const std::string bad[] = {"\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xE6\x97", "\xF4\x90\x80\x80", "\x80"};
    StampMaker maker(77, poolFor("utf-8"));
    for (int round = 0; round < 200 && !HasFailure(); ++round) {
        std::string stamp = maker.make(2, 10 + maker.pick(60), 0);
        stamp.insert(maker.pick(stamp.size()), bad[maker.pick(std::size(bad))]);
        for (const char* charset : {"utf-8", "gb18030", "iso-2022-jp"}) compare(stamp, charset, 1 + static_cast<int>(maker.pick(12)));
    }
}

TEST_F(LineLimitOracle, MatchesForEveryCharsetIcuKnows) {
    const int limits[] = {2, 7, 25};
    int dividing = 0;
    for (int32_t i = 0; i < ucnv_countAvailable() && !HasFailure(); ++i) {
        const char* charset = ucnv_getAvailableName(i);
        SCOPED_TRACE(charset);
        StampMaker maker(static_cast<unsigned>(1000 + i), poolFor(charset));
        bool divided = false;
        for (int round = 0; round < 6; ++round)
            divided |= compare(maker.make(round % 3, 20 + maker.pick(150), round < 3 ? 0 : 25), charset,
                               limits[round % 3]);
        dividing += divided;
    }
    // UTF-16 and UTF-32 forms are refused; nearly every other charset divides.
    EXPECT_GT(dividing, ucnv_countAvailable() * 9 / 10);
}

}  // namespace
