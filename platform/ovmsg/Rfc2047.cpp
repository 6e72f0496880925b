#include "Rfc2047.h"

#include "CharsetLabels.h"
#include "IcuConv.h"
#include "OvMsg.h"

#include <cstring>

namespace ovmsg {

namespace {

int b64val(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int hexval(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Parses one encoded word at value[pos]; on success sets `end` past "?=".
bool parseWord(const std::string& v, size_t pos, size_t& end, WordSegment& seg) {
    const size_t n = v.size();
    if (pos + 1 >= n || v[pos] != '=' || v[pos + 1] != '?') return false;
    size_t p = pos + 2;
    size_t csStart = p;
    while (p < n && v[p] != '?' && !isBlank(v[p])) ++p;
    if (p >= n || v[p] != '?' || p == csStart) return false;
    std::string cs = v.substr(csStart, p - csStart);
    size_t star = cs.find('*');  // RFC 2231 language suffix
    if (star != std::string::npos) cs.resize(star);
    if (cs.empty()) return false;
    ++p;
    if (p + 1 >= n || v[p + 1] != '?') return false;
    char enc = v[p];
    if (enc != 'B' && enc != 'b' && enc != 'Q' && enc != 'q') return false;
    p += 2;
    size_t textStart = p;
    while (p + 1 < n && !(v[p] == '?' && v[p + 1] == '=')) {
        if (isBlank(v[p])) return false;
        ++p;
    }
    if (p + 1 >= n) return false;
    const char* text = v.data() + textStart;
    size_t tlen = p - textStart;
    seg.bytes = (enc == 'B' || enc == 'b') ? decodeBase64Lenient(text, tlen) : decodeQWord(text, tlen);
    seg.charset = cs;
    seg.encoded = true;
    end = p + 2;
    return true;
}

}  // namespace

std::string decodeBase64Lenient(const char* data, size_t len) {
    std::string out;
    out.reserve(len * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '=') break;
        int v = b64val(c);
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

std::string decodeQWord(const char* data, size_t len) {
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len; ++i) {
        char c = data[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=' && i + 2 < len && hexval(data[i + 1]) >= 0 && hexval(data[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexval(data[i + 1]) * 16 + hexval(data[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string unfold(const std::string& raw) {
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        if (c == '\n') continue;
        if (c == '\r') continue;
        out.push_back(c);
    }
    return out;
}

std::vector<WordSegment> splitEncodedWords(const std::string& v) {
    std::vector<WordSegment> segs;
    std::string literal;
    bool prevWord = false;  // the last thing that was not a blank was an encoded word
    size_t i = 0;
    auto flush = [&] {
        if (literal.empty()) return;
        WordSegment lit;
        lit.bytes.swap(literal);
        segs.push_back(std::move(lit));
        literal.clear();
    };
    while (i < v.size()) {
        if (v[i] == '=' && i + 1 < v.size() && v[i + 1] == '?') {
            WordSegment seg;
            size_t end = 0;
            if (parseWord(v, i, end, seg)) {
                if (prevWord) literal.clear();  // only blanks since the previous word
                flush();
                segs.push_back(std::move(seg));
                i = end;
                prevWord = true;
                continue;
            }
        }
        if (!isBlank(v[i])) prevWord = false;
        literal.push_back(v[i]);
        ++i;
    }
    flush();
    return segs;
}

namespace {

// A word whose bytes are plain ASCII and read as that same text in its own (known) charset: it
// says nothing about the charset of the rest. ISO-2022-JP, HZ and UTF-7 words are ASCII bytes
// that read as other text, and do not count.
bool plainAsciiWord(const WordSegment& s) {
    if (!isAscii(s.bytes.data(), s.bytes.size()) || !charsetKnown(s.charset.c_str())) return false;
    std::u16string text(s.bytes.begin(), s.bytes.end());
    return decodesTo(s.bytes.data(), s.bytes.size(), s.charset.c_str(), text);
}

// Bytes of a word in an unknown charset, read in the first of the given charsets that reads
// them without a fault.
bool readInFallback(const std::string& bytes, const char* charset, std::string& u8) {
    return charset && *charset && convert(bytes.data(), bytes.size(), charset, "utf-8", u8, false) == OVMSG_OK;
}

}  // namespace

void decodeValue(const std::string& value, std::string& out, std::string& charset) {
    out.clear();
    charset.clear();
    std::vector<WordSegment> segs = splitEncodedWords(value);
    // Beside a word in a charset nobody knows, words that are plain ASCII count as literal text,
    // so that the unknown charset alone names the value (a "Re:" in us-ascii before it, say).
    bool anyUnknown = false;
    for (const WordSegment& s : segs)
        if (s.encoded && !charsetKnown(s.charset.c_str())) anyUnknown = true;
    std::string onlyCharset;
    bool several = false, anyWord = false, literal8bit = false;
    for (const WordSegment& s : segs) {
        if (s.encoded && !(anyUnknown && plainAsciiWord(s))) {
            if (!anyWord) {
                onlyCharset = s.charset;
                anyWord = true;
            } else if (!sameName(onlyCharset.c_str(), s.charset.c_str())) {
                several = true;
            }
        } else if (!isAscii(s.bytes.data(), s.bytes.size())) {
            literal8bit = true;
        }
    }
    if (!anyWord) {
        out = value;
        return;
    }
    if (!several && !literal8bit && !charsetKnown(onlyCharset.c_str())) {
        // Bytes in a charset nobody knows go on under their label: the reader then tries the
        // charsets it has to go on (the message's, the local one). Reading them as Latin-1
        // here would hand on text that looks decoded and is not, and nothing downstream could
        // tell.
        for (const WordSegment& s : segs) out += s.bytes;
        charset = onlyCharset;
        return;
    }
    if (!several && !literal8bit && asciiCompatible(onlyCharset.c_str())) {
        bool stateful = false;
        for (const WordSegment& s : segs) {
            out += s.bytes;
            if (s.encoded && s.bytes.find('\x1b') != std::string::npos) stateful = true;
        }
        charset = onlyCharset;
        if (stateful) {
            // Every word of a stateful charset (iso-2022-jp) ends in ASCII; joined as they are,
            // the switch back and forth between words is a sequence converters refuse. Join the
            // text instead and write it once.
            std::u16string all, part;
            bool ok = true;
            for (const WordSegment& s : segs) {
                if (s.encoded) {
                    ok = toUnicode(s.bytes.data(), s.bytes.size(), onlyCharset.c_str(), part, false) == OVMSG_OK;
                    if (!ok) break;
                    all += part;
                } else {
                    for (char c : s.bytes) all.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
                }
            }
            std::string joined;
            if (ok && fromUnicode(all, onlyCharset.c_str(), joined, false) == OVMSG_OK) out = joined;
        }
        return;
    }
    out = decodeToUtf8(value, nullptr);
    charset = "utf-8";
}

std::string decodeToUtf8(const std::string& value, const char* rawCharset, const char* rawCharset2) {
    std::string out;
    for (const WordSegment& s : splitEncodedWords(value)) {
        if (s.encoded) {
            std::string u8;
            if (convert(s.bytes.data(), s.bytes.size(), s.charset.c_str(), "utf-8", u8, true) == OVMSG_OK ||
                readInFallback(s.bytes, rawCharset, u8) || readInFallback(s.bytes, rawCharset2, u8)) {
                out += u8;
            } else if (isValidUtf8(s.bytes.data(), s.bytes.size())) {
                out += s.bytes;
            } else {
                // Nothing reads it: Latin-1 keeps every byte, and the ASCII in it (a file name's
                // extension) stays what it was.
                out += latin1ToUtf8(s.bytes.data(), s.bytes.size());
            }
            continue;
        }
        if (isAscii(s.bytes.data(), s.bytes.size())) {
            out += s.bytes;
            continue;
        }
        std::string u8;
        if (rawCharset && *rawCharset &&
            convert(s.bytes.data(), s.bytes.size(), rawCharset, "utf-8", u8, false) == OVMSG_OK) {
            out += u8;
        } else if (rawCharset2 && *rawCharset2 &&
                   convert(s.bytes.data(), s.bytes.size(), rawCharset2, "utf-8", u8, false) == OVMSG_OK) {
            out += u8;
        } else if (isValidUtf8(s.bytes.data(), s.bytes.size())) {
            out += s.bytes;
        } else {
            out += latin1ToUtf8(s.bytes.data(), s.bytes.size());
        }
    }
    return out;
}

namespace {

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void appendBase64(const std::string& in, std::string& out) {
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
        out.push_back(kB64[v & 63]);
    }
    size_t rest = in.size() - i;
    if (rest == 1) {
        uint32_t v = static_cast<unsigned char>(in[i]) << 16;
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out += "==";
    } else if (rest == 2) {
        uint32_t v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out.push_back(kB64[(v >> 18) & 63]);
        out.push_back(kB64[(v >> 12) & 63]);
        out.push_back(kB64[(v >> 6) & 63]);
        out.push_back('=');
    }
}

bool qSafe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '!' || c == '*' ||
           c == '+' || c == '-' || c == '/';
}

void appendQ(const std::string& in, std::string& out) {
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : in) {
        if (c == ' ') {
            out.push_back('_');
        } else if (qSafe(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('=');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
}

size_t qLen(const std::string& in) {
    size_t n = 0;
    for (unsigned char c : in) n += (c == ' ' || qSafe(c)) ? 1 : 3;
    return n;
}

size_t nextCodePoint(const std::u16string& u, size_t i) {
    if (i + 1 < u.size() && u[i] >= 0xD800 && u[i] <= 0xDBFF && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) return i + 2;
    return i + 1;
}

}  // namespace

int encodeWords(const std::string& text, const char* charset, size_t startColumn, const std::string& nl,
                std::string& out) {
    out.clear();
    UConverterPtr conv = openConverter(charset);
    if (!conv) return OVMSG_ERR_UNKNOWN_CHARSET;
    std::u16string u;
    int rc = toUnicode(text.data(), text.size(), charset, u, false);
    if (rc != OVMSG_OK) return rc;

    // Q suits text that is mostly ASCII in an ASCII-based, stateless charset; B everything else.
    size_t escaped = 0;
    for (unsigned char c : text)
        if (!(c == ' ' || qSafe(c))) ++escaped;
    bool stateful = text.find('\x1b') != std::string::npos;
    bool useQ = !stateful && asciiCompatible(charset) && escaped * 6 <= text.size();

    const std::string prefix = std::string("=?") + nameToWrite(charset) + (useQ ? "?Q?" : "?B?");
    const size_t kLine = 78, kWordMax = 75;
    size_t col = startColumn;
    size_t i = 0;
    bool first = true;
    std::string bytes, best, word;
    while (i < u.size()) {
        // Place the word behind what the line holds, or on a fresh folded line when too
        // little room is left there.
        size_t avail = first ? (kLine > col ? kLine - col : 0) : (kLine > col + 1 ? kLine - col - 1 : 0);
        bool fold = false;
        if (avail < prefix.size() + 8) {
            fold = true;
            avail = kLine - 1;
        }
        const size_t limit = std::min(avail, kWordMax);
        size_t end = nextCodePoint(u, i);
        rc = fromUnicode(u.data() + i, end - i, conv.get(), best, false);
        if (rc != OVMSG_OK) return rc;
        while (end < u.size()) {
            size_t cand = nextCodePoint(u, end);
            rc = fromUnicode(u.data() + i, cand - i, conv.get(), bytes, false);
            if (rc != OVMSG_OK) return rc;
            size_t encLen = prefix.size() + 2 + (useQ ? qLen(bytes) : (bytes.size() + 2) / 3 * 4);
            if (encLen > limit) break;
            best.swap(bytes);
            end = cand;
        }
        word = prefix;
        if (useQ)
            appendQ(best, word);
        else
            appendBase64(best, word);
        word += "?=";
        if (fold) {
            out += nl;
            out += ' ';
            col = 1;
        } else if (!first) {
            out += ' ';
            ++col;
        }
        out += word;
        col += word.size();
        first = false;
        i = end;
    }
    return OVMSG_OK;
}

}  // namespace ovmsg
