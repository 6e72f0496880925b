#pragma once
// Charset conversion over ICU converters. Every conversion whose result matters (header
// values, subjects, stamps, notification texts) goes through here, never through iconv.
#include <unicode/ucnv.h>

#include <memory>
#include <string>

namespace ovmsg {

struct UConverterCloser {
    void operator()(UConverter* c) const { ucnv_close(c); }
};
using UConverterPtr = std::unique_ptr<UConverter, UConverterCloser>;

// Opens a converter by MIME charset name; null when ICU does not know the name. Alias warnings
// (U_AMBIGUOUS_ALIAS_WARNING) are not failures. Vendor labels of real mail are resolved first
// (CharsetLabels.h): "iso-10646-ucs-2" is opened as big-endian UTF-16 without byte-order mark,
// as MIME means it, "cp949" as Microsoft's UHC, "eucgb2312_cn" as GB2312.
UConverterPtr openConverter(const char* charset);

// True when ICU knows the charset name.
bool charsetKnown(const char* charset);

// True for charsets in which the bytes 0x00-0x7F mean ASCII (so plain ASCII text needs no
// encoding): not UTF-16/32, not UTF-7 and not EBCDIC. iso-2022-jp counts (ASCII is its
// initial state).
bool asciiCompatible(const char* charset);

// Bytes in `charset` to UTF-16. substitute: illegal input becomes U+FFFD instead of failing.
// `room`: characters to keep spare after the text, so that it can grow in place. Returns an
// OvMsgError code.
int toUnicode(const char* data, size_t len, const char* charset, std::u16string& out, bool substitute,
              size_t room = 0);

// Whether the bytes in `charset` read back as exactly `expected` (no illegal input). Compares
// as it converts, so a large text is never held twice.
bool decodesTo(const char* data, size_t len, const char* charset, const std::u16string& expected);

// UTF-16 to bytes in `charset`. With substitute, characters the charset cannot hold become
// `subst` (the "?" by default), never ICU's 0x1A. Returns an OvMsgError code.
int fromUnicode(const std::u16string& text, const char* charset, std::string& out, bool substitute,
                char subst = '?');
int fromUnicode(const char16_t* text, size_t len, UConverter* conv, std::string& out, bool substitute,
                char subst = '?');

// Bytes from one charset to another. Returns an OvMsgError code.
int convert(const char* data, size_t len, const char* from, const char* to, std::string& out, bool substitute,
            char subst = '?');

// UTF-8 helpers.
bool isValidUtf8(const char* data, size_t len);
bool isAscii(const char* data, size_t len);
// Printable ASCII, blanks and tabs only: text that may stand in a header without encoding.
bool isPlainPrintable(const char* data, size_t len);
// ISO-8859-1 bytes to UTF-8 (the fallback for raw 8-bit text that is not UTF-8).
std::string latin1ToUtf8(const char* data, size_t len);

// Case-insensitive ASCII comparison of charset names (and other protocol tokens).
bool sameName(const char* a, const char* b);

}  // namespace ovmsg
