/*
 * Wraps ICU converters for the rest of the library: opening them by charset label, converting
 * bytes to UTF-16 and back, and testing whether bytes decode to an expected text. Each public
 * function opens its own converter through openConverter, which refuses empty labels and labels
 * with blanks, controls or non-ASCII bytes. Results are OVMSG_ codes, and the output string is
 * cleared when a conversion fails. Plain byte tests for ASCII, printable text and strict UTF-8 sit
 * alongside.
 */
#include "IcuConv.h"

#include "CharsetLabels.h"
#include "OvMsg.h"

#include <unicode/ucnv_err.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace ovmsg {

bool sameName(const char* a, const char* b) {
    // Null on either side never matches, not even two nulls.
    if (!a || !b) return false;
    return strcasecmp(a, b) == 0;
}

UConverterPtr openConverter(const char* charset) {
    if (!charset || !*charset) return nullptr;
    // An embedded blank or control byte never names a charset; ICU would ignore some of them.
    for (const char* p = charset; *p; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || static_cast<unsigned char>(*p) >= 0x7F) return nullptr;
    UErrorCode err = U_ZERO_ERROR;
    // The label goes through converterName before ICU sees it.
    UConverter* c = ucnv_open(converterName(charset), &err);
    if (U_FAILURE(err)) {
        // ICU can return a converter together with a failure code; it is closed so it does not
        // leak.
        if (c) ucnv_close(c);
        return nullptr;
    }
    return UConverterPtr(c);
}

// Opens and at once closes a converter just to learn whether the label resolves.
bool charsetKnown(const char* charset) { return openConverter(charset) != nullptr; }

bool asciiCompatible(const char* charset) {
    UConverterPtr c = openConverter(charset);
    if (!c) return false;
    UErrorCode err = U_ZERO_ERROR;
    const char* name = ucnv_getName(c.get(), &err);
    if (U_FAILURE(err) || !name) return false;
    // Charsets named here are refused by name, before the probe below.
    if (strncasecmp(name, "UTF-16", 6) == 0 || strncasecmp(name, "UTF-32", 6) == 0 ||
        strncasecmp(name, "UTF-7", 5) == 0 || strncasecmp(name, "IMAP-mailbox", 12) == 0 ||
        strncasecmp(name, "SCSU", 4) == 0 || strncasecmp(name, "BOCU", 4) == 0)
        return false;
    if (strncasecmp(name, "ISO_2022", 8) == 0) return true;
    // A converter that does not map "A" to 0x41 is not ASCII-based (EBCDIC and friends).
    const UChar a[2] = {u'A', u'z'};
    char out[8];
    err = U_ZERO_ERROR;
    // An ASCII-based converter turns "Az" into exactly the two bytes 0x41 0x7A; anything else
    // fails the test.
    int32_t n = ucnv_fromUChars(c.get(), out, sizeof out, a, 2, &err);
    return !U_FAILURE(err) && n == 2 && out[0] == 'A' && out[1] == 'z';
}

int toUnicode(const char* data, size_t len, const char* charset, std::u16string& out, bool substitute, size_t room) {
    out.clear();
    UConverterPtr conv = openConverter(charset);
    if (!conv) return OVMSG_ERR_UNKNOWN_CHARSET;
    if (len == 0) return OVMSG_OK;
    // Keeps len + 2 within the int32 lengths ICU takes.
    if (len > 0x3FFFFFFF) return OVMSG_ERR_INVALID_ARGUMENT;
    UErrorCode err = U_ZERO_ERROR;
    if (!substitute) {
        // Without substitution an illegal sequence fails the whole conversion instead of becoming
        // a replacement character.
        ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
        if (U_FAILURE(err)) return OVMSG_ERR_INTERNAL;
    }
    // Nearly every charset gives at most one UTF-16 unit per byte; the rare text that needs more
    // (a byte never yields more than two) is converted again into the room ICU then names. Room
    // for the worst case up front would keep four bytes per input byte for the life of the text.
    out.reserve(len + 2 + room);
    // Room for len + 2 units: 10 input bytes give 12; if ICU needs more, it reports overflow and
    // returns the length it needs.
    out.resize(len + 2);
    err = U_ZERO_ERROR;
    int32_t n = ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(&out[0]), static_cast<int32_t>(out.size()), data,
                              static_cast<int32_t>(len), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        // n is the length ICU asked for, plus one unit for its terminating NUL; the reset clears
        // state left by the failed pass.
        out.resize(static_cast<size_t>(n) + 1);
        err = U_ZERO_ERROR;
        ucnv_resetToUnicode(conv.get());
        n = ucnv_toUChars(conv.get(), reinterpret_cast<UChar*>(&out[0]), static_cast<int32_t>(out.size()), data,
                          static_cast<int32_t>(len), &err);
    }
    if (U_FAILURE(err)) {
        out.clear();
        return OVMSG_ERR_CONVERSION;
    }
    // Trimmed to the units written; the reserved capacity stays.
    out.resize(static_cast<size_t>(n));
    return OVMSG_OK;
}

bool decodesTo(const char* data, size_t len, const char* charset, const std::u16string& expected) {
    UConverterPtr conv = openConverter(charset);
    if (!conv) return false;
    UErrorCode err = U_ZERO_ERROR;
    ucnv_setToUCallBack(conv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    if (U_FAILURE(err)) return false;
    // Compares chunk by chunk, so no buffer for the whole text is needed, and stops at the first
    // unit that differs.
    UChar chunk[4096];
    const char* src = data;
    const char* const end = data + len;
    const UChar* want = reinterpret_cast<const UChar*>(expected.data());
    size_t matched = 0;
    for (;;) {
        UChar* target = chunk;
        err = U_ZERO_ERROR;
        // On overflow src has advanced past what was converted, so the next pass continues from
        // there.
        ucnv_toUnicode(conv.get(), &target, chunk + 4096, &src, end, nullptr, true, &err);
        const size_t n = static_cast<size_t>(target - chunk);
        if (U_FAILURE(err) && err != U_BUFFER_OVERFLOW_ERROR) return false;
        // Decoding to more units than expected, or to different ones, fails at once.
        if (matched + n > expected.size() || !std::equal(chunk, chunk + n, want + matched)) return false;
        matched += n;
        // A clean finish must have matched every expected unit; a shorter decode fails.
        if (err != U_BUFFER_OVERFLOW_ERROR) return matched == expected.size();
    }
}

int fromUnicode(const char16_t* text, size_t len, UConverter* conv, std::string& out, bool substitute, char subst) {
    out.clear();
    if (len == 0) return OVMSG_OK;
    if (len > 0x1FFFFFFF) return OVMSG_ERR_INVALID_ARGUMENT;
    UErrorCode err = U_ZERO_ERROR;
    // The converter belongs to the caller, so state from its earlier use is cleared first.
    ucnv_resetFromUnicode(conv);
    if (substitute) {
        // subst is read as a Latin-1 code point: its byte value becomes the UTF-16 unit.
        const UChar s[1] = {static_cast<UChar>(static_cast<unsigned char>(subst))};
        ucnv_setSubstString(conv, s, 1, &err);
        if (U_FAILURE(err)) {
            // A charset that cannot hold the substitution character keeps its own.
            err = U_ZERO_ERROR;
        }
        ucnv_setFromUCallBack(conv, UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &err);
    } else {
        ucnv_setFromUCallBack(conv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
    }
    if (U_FAILURE(err)) return OVMSG_ERR_INTERNAL;
    // Each UTF-16 unit yields at most ucnv_getMaxCharSize bytes, plus 16 of slack: 10 units into a
    // charset of at most 3 bytes give 46.
    size_t cap = len * static_cast<size_t>(ucnv_getMaxCharSize(conv)) + 16;
    out.resize(cap);
    err = U_ZERO_ERROR;
    int32_t n = ucnv_fromUChars(conv, &out[0], static_cast<int32_t>(out.size()), reinterpret_cast<const UChar*>(text),
                                static_cast<int32_t>(len), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        out.resize(static_cast<size_t>(n) + 1);
        err = U_ZERO_ERROR;
        n = ucnv_fromUChars(conv, &out[0], static_cast<int32_t>(out.size()), reinterpret_cast<const UChar*>(text),
                            static_cast<int32_t>(len), &err);
    }
    if (U_FAILURE(err)) {
        out.clear();
        return OVMSG_ERR_CONVERSION;
    }
    out.resize(static_cast<size_t>(n));
    return OVMSG_OK;
}

int fromUnicode(const std::u16string& text, const char* charset, std::string& out, bool substitute, char subst) {
    out.clear();
    UConverterPtr conv = openConverter(charset);
    if (!conv) return OVMSG_ERR_UNKNOWN_CHARSET;
    return fromUnicode(text.data(), text.size(), conv.get(), out, substitute, subst);
}

int convert(const char* data, size_t len, const char* from, const char* to, std::string& out, bool substitute,
            char subst) {
    out.clear();
    // The target converter is opened first, so an unknown target fails before any decoding.
    UConverterPtr toConv = openConverter(to);
    if (!toConv) return OVMSG_ERR_UNKNOWN_CHARSET;
    std::u16string u;
    // The source is decoded with the same substitution choice as the encoding.
    int rc = toUnicode(data, len, from, u, substitute);
    if (rc != OVMSG_OK) return rc;
    return fromUnicode(u.data(), u.size(), toConv.get(), out, substitute, subst);
}

bool isAscii(const char* data, size_t len) {
    for (size_t i = 0; i < len; ++i)
        if (static_cast<unsigned char>(data[i]) >= 0x80) return false;
    return true;
}

bool isPlainPrintable(const char* data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        // Tab, CR and LF are allowed; other controls, DEL and every byte from 0x80 up are refused.
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c >= 0x7F) return false;
    }
    return true;
}

bool isValidUtf8(const char* data, size_t len) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < len) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp;
        // n counts the continuation bytes after the lead byte, and cp starts with the lead byte's
        // payload bits.
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // All n continuation bytes must be present: a three-byte lead (n = 2) two bytes before the
        // end gives len - i = 2 and fails.
        if (len - i <= n) return false;
        for (size_t k = 1; k <= n; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        static const uint32_t minCp[4] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, code points past U+10FFFF and surrogates; C0 80 gives cp 0,
        // below the 0x80 minimum, and fails.
        if (cp < minCp[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n + 1;
    }
    return true;
}

std::string latin1ToUtf8(const char* data, size_t len) {
    std::string out;
    out.reserve(len + len / 4);
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Every byte from 0x80 up becomes two bytes: 0xE9 gives 0xC3 0xA9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace ovmsg
