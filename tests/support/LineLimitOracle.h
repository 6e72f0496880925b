#pragma once
// The stamp line limiter written the slow, obvious way: every trial line is converted again
// from the start, one UTF-16 code unit (or surrogate pair) at a time. Tests and the benchmark
// compare ActStamp::modifyIfHasLimitLine against it; it is never linked into the library.
//
// It follows the same rules as the library: a destination charset whose line break or stamp
// encodes to zero bytes is refused, a stamp that does not survive the trip through the
// destination charset unchanged is left undivided, a surrogate pair is never split, and the
// UTF-8 result gets room for three bytes per UTF-16 code unit.
#include <unicode/ucnv.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace oracle {

struct CloseConverter {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, CloseConverter>;

inline Converter open(const char* name) {
    UErrorCode err = U_ZERO_ERROR;
    Converter c(ucnv_open(name, &err));
    if (U_FAILURE(err)) return nullptr;
    return c;
}

inline bool decode(UConverter* c, const char* data, size_t length, std::u16string& out) {
    if (length > INT32_MAX / 2) return false;
    out.assign(length * 2 + 8, u'\0');
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(c, reinterpret_cast<UChar*>(&out[0]), static_cast<int32_t>(out.size()), data,
                              static_cast<int32_t>(length), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<size_t>(n) + 1, u'\0');
        err = U_ZERO_ERROR;
        n = ucnv_toUChars(c, reinterpret_cast<UChar*>(&out[0]), static_cast<int32_t>(out.size()), data,
                          static_cast<int32_t>(length), &err);
    }
    if (U_FAILURE(err)) return false;
    out.resize(static_cast<size_t>(n));
    return true;
}

// Converts into buf (room for capacity bytes and a terminator); -1 on failure.
inline int32_t encode(UConverter* c, const std::u16string& s, char* buf, int32_t capacity) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = ucnv_fromUChars(c, buf, capacity, reinterpret_cast<const UChar*>(s.data()),
                                static_cast<int32_t>(s.size()), &err);
    if (U_FAILURE(err)) return -1;
    buf[n] = '\0';
    return n;
}

inline std::string upToZero(const char* buf, int32_t n) {
    return std::string(buf, std::find(buf, buf + n, '\0'));
}

// log receives "Long line detected '%d'" and "Long line divided '%d'" as formatted lines.
inline bool limitLines(std::string& text, const char* charset, int limit, std::vector<std::string>* log) {
    auto note = [log](const char* format, long value) {
        if (log == nullptr) return;
        char line[64];
        snprintf(line, sizeof line, format, static_cast<int>(value));
        log->push_back(line);
    };
    if (text.empty() || charset == nullptr || limit <= 0) return false;
    Converter u8 = open("utf-8");
    Converter dst = open(charset);
    if (!u8 || !dst) return false;
    const int64_t maxChar = ucnv_getMaxCharSize(dst.get());

    std::u16string crlf;
    if (!decode(u8.get(), "\r\n", 2, crlf)) return false;
    std::vector<char> crlfBuf(static_cast<size_t>(maxChar * 2 + 1));
    int32_t crlfLen = encode(dst.get(), crlf, crlfBuf.data(), static_cast<int32_t>(maxChar * 2));
    if (crlfLen <= 0) return false;
    std::string crlfBytes(crlfBuf.data(), static_cast<size_t>(crlfLen));
    if (crlfBytes.find('\0') != std::string::npos) return false;
    const int64_t b = crlfLen;

    std::u16string stamp;
    if (!decode(u8.get(), text.data(), text.size(), stamp)) return false;
    const int64_t x = maxChar * static_cast<int64_t>(stamp.size());
    const int64_t w = std::min<int64_t>(x + (x / limit) * b, INT32_MAX - 1);
    std::vector<char> work(static_cast<size_t>(w) + 1);
    int32_t encLen = encode(dst.get(), stamp, work.data(), static_cast<int32_t>(w));
    if (encLen <= 0) return false;
    std::string enc(work.data(), static_cast<size_t>(encLen));
    if (enc.find('\0') != std::string::npos) return false;
    std::u16string back;
    if (!decode(dst.get(), enc.data(), enc.size(), back) || back != stamp) return false;

    std::string out;
    bool divided = false;
    size_t start = 0;
    for (;;) {
        size_t pos = enc.find(crlfBytes, start);
        size_t end = pos == std::string::npos ? enc.size() : pos + crlfBytes.size();
        std::string line = enc.substr(start, end - start);
        if (static_cast<int64_t>(line.size()) <= limit + b) {
            out += line;
        } else {
            note("Long line detected '%d'", static_cast<long>(line.size()));
            std::u16string units;
            if (!decode(dst.get(), line.data(), line.size(), units)) return false;
            std::u16string segment, trial;
            for (size_t i = 0; i < units.size(); ++i) {
                size_t n = 1;
                if (units[i] >= 0xD800 && units[i] <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
                    units[i + 1] <= 0xDFFF)
                    n = 2;
                trial.append(units, i, n);
                trial += crlf;
                int32_t t = encode(dst.get(), trial, work.data(), static_cast<int32_t>(w));
                if (t < 0) return false;
                if (t > limit + b) {
                    segment += crlf;
                    int32_t p = encode(dst.get(), segment, work.data(), static_cast<int32_t>(w));
                    if (p < 0) return false;
                    std::string piece = upToZero(work.data(), p);
                    out += piece;
                    note("Long line divided '%d'", static_cast<long>(piece.size()));
                    divided = true;
                    segment.clear();
                }
                segment.append(units, i, n);
                trial = segment;
                i += n - 1;
            }
            if (!segment.empty()) {
                int32_t p = encode(dst.get(), segment, work.data(), static_cast<int32_t>(w));
                if (p < 0) return false;
                out += upToZero(work.data(), p);
            }
        }
        if (pos == std::string::npos || pos + crlfBytes.size() >= enc.size()) break;
        start = pos + crlfBytes.size();
    }
    if (!divided) return false;

    std::u16string result16;
    if (!decode(dst.get(), out.data(), out.size(), result16)) return false;
    std::vector<char> result(result16.size() * 3 + 1);
    int32_t r = encode(u8.get(), result16, result.data(), static_cast<int32_t>(result16.size() * 3));
    if (r < 0) return false;
    text = upToZero(result.data(), r);
    return true;
}

}  // namespace oracle
