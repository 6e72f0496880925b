// Divides stamp lines that are too long in the destination charset.
//
// A long line is cut before the first character whose trial "piece so far + character + CR LF",
// converted by itself from the converter's initial state, would pass the limit; each piece is
// then converted by itself too. Measuring a trial costs constant time (ActStampTrialMeasure), so
// the whole costs time in proportion to the stamp. For a UTF-8 destination a well-formed stamp
// is its own conversion, and its bytes are measured directly.
//
// Characters are never lost: a stamp that does not come back unchanged from the destination
// charset is left undivided (the message layer then writes it in a charset that holds it), and
// a surrogate pair is one unit of division.
//
// The log tells of the first long lines and divisions of a stamp line by line; after
// kLongLineLogLines such lines one summary line counts the rest, so that a stamp holding a
// token of a megabyte (a thousand divided lines) costs eleven log lines, not a thousand.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ActStamp.h"
#include "ActStampIcu.h"
#include "ActStampTrialMeasure.h"
#include "ActionUtils.h"

using namespace stampline;

namespace {

// Long-line log lines written for one stamp before the rest are only counted.
const int kLongLineLogLines = 10;

// The long-line log of one stamp. The summary is written when the stamp's work ends, however
// it ends.
class LongLineLog {
public:
    LongLineLog() = default;
    LongLineLog(const LongLineLog&) = delete;
    LongLineLog& operator=(const LongLineLog&) = delete;
    ~LongLineLog() {
        if (_left > 0) ActionUtils::L1("... %d more lines cut", _left);
    }
    void detected(int length) {
        if (write()) ActionUtils::L1("Long line detected '%d'", length);
    }
    void divided(int length) {
        if (write()) ActionUtils::L1("Long line divided '%d'", length);
    }

private:
    bool write() {
        if (_written < kLongLineLogLines) {
            ++_written;
            return true;
        }
        ++_left;
        return false;
    }
    int _written = 0;
    int _left = 0;
};

bool hasZero(const char* data, size_t length) { return std::find(data, data + length, '\0') != data + length; }

// Length of the well-formed UTF-8 sequence at p (Unicode table 3-7), 0 when ill-formed.
size_t utf8Sequence(const unsigned char* p, const unsigned char* end) {
    const size_t room = static_cast<size_t>(end - p);
    auto cont = [&](size_t i, unsigned char lo, unsigned char hi) { return i < room && p[i] >= lo && p[i] <= hi; };
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// The limiter for a UTF-8 destination, on the stamp's own bytes: a character is a sequence (a
// supplementary one is the surrogate pair of the general way), CR LF is two bytes. 1 when lines
// were divided, 0 when not (a NUL refuses the stamp), -1 when the stamp is not well-formed UTF-8
// and ICU's reading of it must be followed instead.
int divideUtf8(std::string& text, int64_t limit, LongLineLog& log) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = begin + text.size();
    for (const unsigned char* p = begin; p < end;) {
        const size_t n = utf8Sequence(p, end);
        if (n == 0) return -1;
        p += n;
    }
    if (hasZero(text.data(), text.size())) return 0;

    const char* const s = text.data();
    const int64_t maxLine = limit + 2;
    std::string out;
    bool divided = false;
    for (size_t start = 0;;) {
        const size_t pos = text.find("\r\n", start);
        const size_t lineEnd = pos == std::string::npos ? text.size() : pos + 2;
        if (static_cast<int64_t>(lineEnd - start) <= maxLine) {
            out.append(s + start, lineEnd - start);
        } else {
            if (!divided) out.reserve(text.size() + text.size() / static_cast<size_t>(limit) * 2 + 16);
            log.detected(static_cast<int>(lineEnd - start));
            size_t piece = start;
            for (size_t c = start; c < lineEnd;) {
                const size_t next = c + utf8Sequence(begin + c, end);
                if (static_cast<int64_t>(next - piece) + 2 > maxLine) {
                    out.append(s + piece, c - piece);
                    out += "\r\n";
                    log.divided(static_cast<int>(c - piece + 2));
                    divided = true;
                    piece = c;
                }
                c = next;
            }
            out.append(s + piece, lineEnd - piece);
        }
        if (pos == std::string::npos || pos + 2 >= text.size()) break;
        start = pos + 2;
    }
    if (!divided) return 0;
    text.swap(out);
    return 1;
}

// Divides one long line (in UTF-16) into `out`, in the destination charset; `divided` is set
// when a piece was closed. The measure is made at the first long line.
bool divideLine(UConverter* dst, TrialBounds bounds, std::unique_ptr<TrialMeasure>& measure, WorkBuffer& work,
                std::string& out, bool& divided, LongLineLog& log) {
    if (!measure) measure = measureFor(dst, work);
    while (!measure->begin(bounds)) measure = fallbackMeasure(dst, work, measure.get());
    const std::u16string& line = *bounds.line;
    // A piece closes before the unit whose trial does not fit; that unit begins the next piece,
    // whose first trial then already holds the unit after it.
    size_t piece = 0;
    for (size_t at = 0; at < line.size();) {
        const int64_t tooLong = measure->firstTooLong(piece, at);
        if (tooLong < 0) return false;
        const size_t unit = static_cast<size_t>(tooLong);
        if (unit == line.size()) break;
        const int64_t n = measure->appendPiece(piece, unit, out);
        if (n < 0) return false;
        log.divided(static_cast<int>(n));
        divided = true;
        piece = unit;
        at = unitEnd(line, unit);
    }
    if (piece < line.size()) {
        int32_t n = work.encode(dst, line, piece, line.size(), std::u16string());
        if (n < 0) return false;
        out.append(work.data(), static_cast<size_t>(upToZero(work.data(), n)));
    }
    return true;
}

}  // namespace

bool ActStamp::modifyIfHasLimitLine(std::string& text, const char* dstCharset) {
    const int64_t limit = disclaimerLineLimit();
    if (text.empty() || dstCharset == nullptr || limit <= 0) return false;
    ConverterPtr utf8 = openConverter("utf-8");
    ConverterPtr dst = openConverter(dstCharset);
    if (!utf8 || !dst) return false;
    LongLineLog log;
    if (ucnv_getType(dst.get()) == UCNV_UTF8) {
        const int divided = divideUtf8(text, limit, log);
        if (divided >= 0) return divided == 1;
    }
    const int64_t maxChar = ucnv_getMaxCharSize(dst.get());

    std::u16string crlf;
    if (!decode(utf8.get(), "\r\n", 2, crlf)) return false;
    WorkBuffer crlfBuf(maxChar * 2);
    const int32_t b = crlfBuf.encode(dst.get(), uchars(crlf), crlf.size());
    // A line break that encodes to nothing or holds a zero byte (UTF-16, UTF-32) cannot be searched for.
    if (b <= 0 || hasZero(crlfBuf.data(), static_cast<size_t>(b))) return false;
    const std::string lineBreak(crlfBuf.data(), static_cast<size_t>(b));

    std::u16string stamp;
    if (!decode(utf8.get(), text.data(), text.size(), stamp)) return false;
    const int64_t x = maxChar * static_cast<int64_t>(stamp.size());
    const int64_t capacity = std::min<int64_t>(x + (x / limit) * b, INT32_MAX - 1);
    WorkBuffer whole(capacity);
    whole.reserve(UCNV_GET_MAX_BYTES_FOR_STRING(static_cast<int64_t>(stamp.size()), maxChar));
    const int32_t encLength = whole.encode(dst.get(), uchars(stamp), stamp.size());
    if (encLength <= 0 || hasZero(whole.data(), static_cast<size_t>(encLength))) return false;
    const char* const encoded = whole.data();
    const size_t encodedSize = static_cast<size_t>(encLength);
    if (!decodesTo(dst.get(), encoded, encodedSize, stamp)) return false;

    WorkBuffer work(capacity);  // every later conversion into bytes
    std::unique_ptr<TrialMeasure> measure;
    TrialBounds bounds;
    bounds.crlf = &crlf;
    bounds.lineBreak = &lineBreak;
    bounds.limit = limit + b;
    bounds.maxChar = maxChar;

    std::string out;
    out.reserve(encodedSize + encodedSize / static_cast<size_t>(limit) * lineBreak.size() + 16);
    bool divided = false;
    std::u16string line;
    const std::string_view all(encoded, encodedSize);
    for (size_t start = 0;;) {
        const size_t pos = all.find(lineBreak, start);
        const size_t end = pos == std::string_view::npos ? encodedSize : pos + lineBreak.size();
        const int64_t length = static_cast<int64_t>(end - start);
        if (length <= limit + b) {
            out.append(encoded + start, end - start);
        } else {
            log.detected(static_cast<int>(length));
            if (start == 0 && end == encodedSize) {
                bounds.line = &stamp;  // the whole stamp, which came back unchanged
            } else {
                if (!decode(dst.get(), encoded + start, end - start, line)) return false;
                bounds.line = &line;
            }
            // A line is its stamp's conversion when the stamp came back unchanged and the line
            // holds whole characters; that holds for the charsets whose widths are known.
            bounds.lineBytes = encoded + start;
            if (!divideLine(dst.get(), bounds, measure, work, out, divided, log)) return false;
        }
        if (pos == std::string_view::npos || pos + lineBreak.size() >= encodedSize) break;
        start = pos + lineBreak.size();
    }
    if (!divided) return false;

    // Decoded and written in UTF-8 without a capacity of its own: UTF-8 may need more room than
    // the destination charset did.
    std::string result;
    result.reserve(out.size() + out.size() / 2);
    if (!convertToUtf8(dst.get(), utf8.get(), out.data(), out.size(), result)) return false;
    result.erase(std::find(result.begin(), result.end(), '\0'), result.end());
    text.swap(result);
    return true;
}
