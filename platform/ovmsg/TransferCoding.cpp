/*
 * Converts entity content between transfer encodings and line-ending conventions. parseCte and
 * cteName map header values to Cte and back. decodeContent and encodeContent run base64 and
 * quoted-printable through GMime's incremental coder, and normaliseNewlines rewrites line breaks
 * to the message's own ending. analyse scans bytes once for the facts that limit an encoding, and
 * fitCte turns those facts into the encoding the content goes out in.
 */
#include "TransferCoding.h"

#include "GObj.h"

#include <gmime/gmime.h>

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ovmsg {

// Blanks are stripped in front, and blanks and line breaks behind, before a case-insensitive
// compare, so " Base64\r\n" gives Base64.
Cte parseCte(const char* value) {
    if (!value) return Cte::SevenBit;
    while (*value == ' ' || *value == '\t') ++value;
    std::string v(value);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.pop_back();
    if (v.empty() || strcasecmp(v.c_str(), "7bit") == 0) return Cte::SevenBit;
    if (strcasecmp(v.c_str(), "8bit") == 0) return Cte::EightBit;
    if (strcasecmp(v.c_str(), "binary") == 0) return Cte::Binary;
    if (strcasecmp(v.c_str(), "base64") == 0) return Cte::Base64;
    if (strcasecmp(v.c_str(), "quoted-printable") == 0) return Cte::QuotedPrintable;
    return Cte::Other;
}

const char* cteName(Cte cte) {
    switch (cte) {
        case Cte::SevenBit: return "7bit";
        case Cte::EightBit: return "8bit";
        case Cte::Binary: return "binary";
        case Cte::Base64: return "base64";
        case Cte::QuotedPrintable: return "quoted-printable";
        // Other has no name of its own and falls through to "7bit".
        case Cte::Other: break;
    }
    return "7bit";
}

namespace {

// One GMime state is carried across all slices, and only the last slice is flushed, so a partial
// base64 group or pending quoted-printable output is written once at the end. For example, len
// 150000 runs slices of 65536, 65536 and 18928. The scratch buffer holds the coder's worst-case
// output for one slice, plus 64 bytes.
std::string runEncoding(const char* data, size_t len, GMimeContentEncoding enc, bool encode) {
    ensureGMime();
    GMimeEncoding state;
    if (encode)
        g_mime_encoding_init_encode(&state, enc);
    else
        g_mime_encoding_init_decode(&state, enc);
    std::string out;
    // Work in slices so the scratch buffer stays small for large content.
    const size_t kSlice = 64 * 1024;
    std::string buf(g_mime_encoding_outlen(&state, kSlice) + 64, '\0');
    size_t pos = 0;
    do {
        size_t n = std::min(kSlice, len - pos);
        bool last = pos + n >= len;
        size_t w = last ? g_mime_encoding_flush(&state, data + pos, n, &buf[0])
                        : g_mime_encoding_step(&state, data + pos, n, &buf[0]);
        out.append(buf.data(), w);
        pos += n;
    } while (pos < len);
    return out;
}

}  // namespace

// Empty input returns empty without calling GMime.
std::string decodeContent(const char* data, size_t len, Cte cte) {
    if (cte == Cte::Base64) return len ? runEncoding(data, len, GMIME_CONTENT_ENCODING_BASE64, false) : std::string();
    if (cte == Cte::QuotedPrintable)
        return len ? runEncoding(data, len, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE, false) : std::string();
    return std::string(data, len);
}

// CR LF counts as one break, so "a\r\r\nb" with nl "\n" gives "a\n\nb". The reserve leaves room
// for LF growing to CR LF.
std::string normaliseNewlines(const char* data, size_t len, const std::string& nl) {
    std::string out;
    out.reserve(len + len / 32);
    for (size_t i = 0; i < len; ++i) {
        char c = data[i];
        if (c == '\r') {
            if (i + 1 < len && data[i + 1] == '\n') ++i;
            out += nl;
        } else if (c == '\n') {
            out += nl;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string encodeContent(const std::string& data, Cte cte, const std::string& nl) {
    switch (cte) {
        case Cte::Base64: {
            // Base64 encodes the raw bytes; only the line breaks GMime itself writes are then
            // turned into `nl`.
            std::string enc = data.empty() ? std::string() : runEncoding(data.data(), data.size(), GMIME_CONTENT_ENCODING_BASE64, true);
            return nl == "\n" ? enc : normaliseNewlines(enc.data(), enc.size(), nl);
        }
        case Cte::QuotedPrintable: {
            // Hard line breaks are the text's own; GMime writes them (and its soft breaks) as LF.
            std::string lf = normaliseNewlines(data.data(), data.size(), "\n");
            std::string enc = lf.empty() ? std::string() : runEncoding(lf.data(), lf.size(), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE, true);
            return nl == "\n" ? enc : normaliseNewlines(enc.data(), enc.size(), nl);
        }
        case Cte::Binary:
        case Cte::Other:
            // Binary and unknown encodings go out byte for byte.
            return data;
        case Cte::SevenBit:
        case Cte::EightBit:
            break;
    }
    return normaliseNewlines(data.data(), data.size(), nl);
}

namespace {

// Non-zero when one of the eight bytes of `v` is zero (the exact bits can be off above the first
// zero byte; only "any" is used).
inline uint64_t anyZeroByte(uint64_t v) { return (v - 0x0101010101010101ULL) & ~v & 0x8080808080808080ULL; }

}  // namespace

ContentFacts analyse(const char* data, size_t len) {
    ContentFacts f;
    size_t line = 0;
    const uint64_t kOnes = 0x0101010101010101ULL;
    size_t i = 0;
    while (i < len) {
        // Eight ordinary bytes at a time (no line break, NUL or, until one is seen, 8-bit byte):
        // most of a body is such runs, and this is on the path of every stamp.
        if (i + 8 <= len) {
            uint64_t v;
            std::memcpy(&v, data + i, 8);
            // Once an 8-bit byte has been seen, high bits no longer force the byte-by-byte path.
            const uint64_t high = f.eightBit ? 0 : v & 0x8080808080808080ULL;
            // A zero byte in v, in v XOR LF-bytes or in v XOR CR-bytes means a NUL, LF or CR in
            // the word; any of these sends this position to the slow path.
            if ((high | anyZeroByte(v) | anyZeroByte(v ^ (kOnes * '\n')) | anyZeroByte(v ^ (kOnes * '\r'))) == 0) {
                line += 8;
                i += 8;
                continue;
            }
        }
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\n') {
            if (i > 0 && data[i - 1] == '\r') f.crLf = true;
            else f.bareLf = true;
            f.longestLine = std::max(f.longestLine, line);
            line = 0;
        } else if (c == '\r') {
            // A CR followed by LF is left for the LF, which ends the line and records CR LF; only
            // a lone CR ends a line here.
            if (i + 1 >= len || data[i + 1] != '\n') {
                f.bareCr = true;
                f.longestLine = std::max(f.longestLine, line);
                line = 0;
            }
        } else {
            if (c >= 0x80) f.eightBit = true;
            if (c == 0) f.nul = true;
            ++line;
        }
        ++i;
    }
    // A last line without a break still counts.
    f.longestLine = std::max(f.longestLine, line);
    return f;
}

Cte fitCte(const std::string& data, Cte wanted, bool isText) {
    // Base64 and quoted-printable fit any bytes and are kept.
    if (wanted == Cte::Base64 || wanted == Cte::QuotedPrintable) return wanted;
    ContentFacts f = analyse(data);
    // 998 is the line-length limit of RFC 5322.
    bool lineOk = f.longestLine <= 998 && !f.nul;
    if (wanted == Cte::SevenBit && lineOk && !f.eightBit) return Cte::SevenBit;
    if (wanted == Cte::EightBit && lineOk) return Cte::EightBit;
    if (wanted == Cte::Binary) return Cte::Binary;
    // 7bit with 8-bit bytes does not become 8bit; it falls back here.
    if (!isText || f.nul) return Cte::Base64;
    size_t high = 0;
    for (unsigned char c : data)
        if (c >= 0x80) ++high;
    // For example, 600 bytes with 100 high bytes give quoted-printable (600 ≥ 600), and 101 high
    // bytes give base64.
    return high * 6 <= data.size() ? Cte::QuotedPrintable : Cte::Base64;
}

}  // namespace ovmsg
