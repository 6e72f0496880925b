// The decimal reader that stands in for strtoul on texts with a length: the same value and stop
// as strtoul on a 32-bit unsigned long, and never a read past the end of the buffer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "BoundedNumber.h"

namespace {

struct NumberCase {
    const char* text;
    unsigned value;
    size_t stop;  // offset where reading stopped
};

TEST(BoundedNumber, ReadsLikeStrtoulOnA32BitUnsignedLong) {
    const NumberCase cases[] = {
        {"0", 0, 1},
        {"12-5", 12, 2},
        {"  \t\n42x", 42, 6},
        {"+7", 7, 2},
        {"-1", 4294967295u, 2},
        {"-5", 4294967291u, 2},
        {"4294967295", 4294967295u, 10},
        {"4294967296", 4294967295u, 10},
        {"-4294967296", 4294967295u, 11},
        {"123456789012345678901234567890:", 4294967295u, 30},
        {"", 0, 0},
        {"x", 0, 0},
        {"   ", 0, 0},  // no digits: the reading stops where it began
        {" -", 0, 0},
        {"+-1", 0, 0},
        {"0012", 12, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        const size_t length = std::strlen(c.text);
        kolm::DecimalRead r = kolm::readDecimal(c.text, c.text + length);
        EXPECT_EQ(c.value, r.value);
        EXPECT_EQ(c.stop, static_cast<size_t>(r.stop - c.text));
        EXPECT_EQ(c.stop != 0, r.digits);

        // strtoul stops at the same place on a terminated text.
        char* end = nullptr;
        std::strtoul(c.text, &end, 10);
        EXPECT_EQ(c.stop, static_cast<size_t>(end - c.text));
    }
}

TEST(BoundedNumber, StopsAtTheEndOfAnUnterminatedBuffer) {
    auto buffer = std::make_unique<char[]>(4);
    std::memcpy(buffer.get(), " 123", 4);
    kolm::DecimalRead r = kolm::readDecimal(buffer.get(), buffer.get() + 3);
    EXPECT_EQ(12u, r.value);
    EXPECT_EQ(buffer.get() + 3, r.stop);

    r = kolm::readDecimal(buffer.get(), buffer.get() + 1);  // white space only
    EXPECT_FALSE(r.digits);
    EXPECT_EQ(buffer.get(), r.stop);

    r = kolm::readDecimal(buffer.get(), buffer.get());
    EXPECT_FALSE(r.digits);
    EXPECT_EQ(0u, r.value);
}

}  // namespace
