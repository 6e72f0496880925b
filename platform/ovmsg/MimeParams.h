#pragma once
// Structured header values of the Content-Type kind: "main; name=value; ...", with quoted
// strings, RFC 2231 (charset, continuations) and RFC 2047 inside quoted values.
#include <string>
#include <vector>

namespace ovmsg {

struct MimeParam {
    std::string name;   // as written
    std::string value;  // unquoted, undecoded
    std::string raw;    // the "name=value" text as written
};

struct StructuredValue {
    std::string main;  // trimmed text before the first ";"
    std::vector<MimeParam> params;
};

// Parses an unfolded value. Reads only within the string.
StructuredValue parseStructured(const std::string& value);

// The parameter decoded to UTF-8 (RFC 2231 sections joined); false when absent.
bool paramUtf8(const StructuredValue& v, const char* name, std::string& out);
// The parameter as written (quotes removed, no decoding); false when absent.
bool paramRaw(const StructuredValue& v, const char* name, std::string& out);

// Replaces every form of parameter `name` (plain, extended, continued) by one new one, or
// appends it. `value` holds bytes in `charset`; with a charset and 8-bit bytes the RFC 2231
// form name*=charset''%XX is written, otherwise a token or a quoted string.
void setParam(StructuredValue& v, const char* name, const std::string& value, const char* charset);
void removeParam(StructuredValue& v, const char* name);

// "main; a=b; c=d" (unfolded; the writer folds).
std::string formatStructured(const StructuredValue& v);

// "type/subtype" in lower case from a Content-Type value; empty when it has no "/".
std::string mediaType(const StructuredValue& v);

}  // namespace ovmsg
