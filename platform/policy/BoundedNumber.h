#pragma once
// A decimal reader for the stored formats (id lists, content texts). It reads the way
// strtoul(text, &stop, 10) reads with a 32-bit unsigned long, the width the stored data was
// written with, but never looks at a character at or past `end`: stored texts come with a
// length and need not be terminated.
//
//  - leading white space (" \t\n\v\f\r") is skipped;
//  - one optional "+" or "-" sign follows; a "-" negates the value modulo 2^32;
//  - then the decimal digits; a value beyond 4294967295 reads as 4294967295 (whatever the sign);
//  - without any digit nothing is converted: the value is 0 and the reading stops at `begin`
//    (not behind the skipped white space), as strtoul does.
//
// On a terminated text whose `end` lies at or behind the terminator this gives exactly what
// strtoul gives.
#include <cstdint>

namespace kolm {

struct DecimalRead {
    std::uint32_t value = 0;
    const char* stop = nullptr;  // first character not used; `begin` when no digit was read
    bool digits = false;         // whether any digit was read
};

inline DecimalRead readDecimal(const char* begin, const char* end) {
    DecimalRead r;
    r.stop = begin;
    if (begin == nullptr || end == nullptr || begin >= end) return r;

    const char* p = begin;
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r')) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = (*p == '-');
        ++p;
    }
    const std::uint64_t limit = 0xFFFFFFFFull;
    std::uint64_t value = 0;
    bool overflow = false;
    const char* digitsStart = p;
    while (p < end && *p >= '0' && *p <= '9') {
        if (!overflow) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            if (value > limit) overflow = true;
        }
        ++p;
    }
    if (p == digitsStart) return r;  // no conversion

    r.digits = true;
    r.stop = p;
    if (overflow) {
        r.value = 0xFFFFFFFFu;
    } else {
        std::uint32_t v = static_cast<std::uint32_t>(value);
        r.value = negative ? static_cast<std::uint32_t>(0u - v) : v;
    }
    return r;
}

}  // namespace kolm
