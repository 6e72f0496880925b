#pragma once
// Content-Transfer-Encoding: decoding and encoding of entity content (through GMime's
// encoders) and line-ending conversion to a message's own convention.
#include <string>

namespace ovmsg {

enum class Cte { SevenBit, EightBit, Binary, Base64, QuotedPrintable, Other };

// Parses a Content-Transfer-Encoding value ("7bit", "base64", ...); unknown values give Other,
// an absent one (null or empty) SevenBit.
Cte parseCte(const char* value);
const char* cteName(Cte cte);

// Decodes content in the given transfer encoding; 7bit, 8bit, binary and unknown encodings
// come back unchanged.
std::string decodeContent(const char* data, size_t len, Cte cte);

// Encodes decoded content for writing in a message whose line ending is `nl`. Text line
// breaks (CR LF, LF or CR) of 7bit, 8bit and quoted-printable content become `nl`; base64
// encodes the bytes as they are and breaks its lines with `nl`. Binary is written as is.
std::string encodeContent(const std::string& data, Cte cte, const std::string& nl);

// What the bytes need: may they go as 7bit, as 8bit, or only in base64/quoted-printable?
struct ContentFacts {
    bool eightBit = false;  // bytes above 0x7F
    bool nul = false;       // NUL bytes
    bool bareCr = false;    // CR not followed by LF
    bool bareLf = false;    // LF not after a CR
    bool crLf = false;      // CR LF
    size_t longestLine = 0;
};
ContentFacts analyse(const char* data, size_t len);
inline ContentFacts analyse(const std::string& data) { return analyse(data.data(), data.size()); }

// The encoding to use for content that asks for `wanted`: the wish when the bytes allow it,
// else quoted-printable for mostly-ASCII text and base64 for the rest.
Cte fitCte(const std::string& data, Cte wanted, bool isText);

// Line breaks (CR LF, lone LF, lone CR) to `nl`.
std::string normaliseNewlines(const char* data, size_t len, const std::string& nl);

}  // namespace ovmsg
