#pragma once
// RFC 2047 encoded words: decoding that keeps the bytes in their charset, and encoding that
// folds at 78 columns. Charset work goes through ICU (IcuConv.h).
#include <string>
#include <vector>

namespace ovmsg {

struct WordSegment {
    std::string bytes;    // decoded bytes (encoded word) or the literal text
    std::string charset;  // charset of an encoded word; empty for literal text
    bool encoded = false;
};

// Splits an unfolded header value into literal runs and decoded encoded words. Blanks between
// two adjacent encoded words are dropped, as RFC 2047 asks. Malformed words stay literal.
std::vector<WordSegment> splitEncodedWords(const std::string& value);

// The decoded value in the charset it came in: one charset for all encoded words (and only
// ASCII literal text beside them) gives those bytes and that charset; several charsets give
// UTF-8 and "utf-8"; no encoded word gives the text unchanged and an empty charset. A charset
// ICU does not know (after the vendor labels) is reported as it came, with its bytes undecoded:
// converting from it fails, and the caller falls back to the charsets it knows of. Beside such
// a word, words that are plain ASCII count as literal text.
void decodeValue(const std::string& value, std::string& out, std::string& charset);

// The value decoded to UTF-8; literal 8-bit text is read in `rawCharset` (then `rawCharset2`)
// when that reads it without a fault, else kept when it is UTF-8, else read as ISO-8859-1. An
// encoded word in a charset ICU does not know is read the same way.
std::string decodeToUtf8(const std::string& value, const char* rawCharset, const char* rawCharset2 = nullptr);

// Encodes `text`, bytes in `charset`, as encoded words. `startColumn` is how much of the first
// line is already used (the field name, colon and blank); lines are folded with `nl` plus one
// blank so that none exceeds 78 columns. Returns an OvMsgError code.
int encodeWords(const std::string& text, const char* charset, size_t startColumn, const std::string& nl,
                std::string& out);

// Base64 and RFC 2047 "Q" decoding of one encoded-word text.
std::string decodeBase64Lenient(const char* data, size_t len);
std::string decodeQWord(const char* data, size_t len);

// Removes folding: a line break followed by a blank or tab is dropped (the blank stays).
std::string unfold(const std::string& raw);

}  // namespace ovmsg
