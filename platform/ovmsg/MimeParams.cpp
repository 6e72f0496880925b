/*
 * Splits a structured header value such as a Content-Type into its leading text and a list of
 * parameters, keeping for each one its name as written, its unquoted value and its original text.
 * Lookups compare names case-insensitively. paramUtf8 gathers the plain, extended and
 * numbered-section forms of one name, joins the sections in order and converts the bytes to UTF-8.
 * setParam encodes a value as a token, a quoted string or the extended form, then replaces every
 * old form of that name. It inserts the new one at the first old one's place, so formatStructured,
 * which only joins main and each raw text, writes it back where it stood.
 */
#include "MimeParams.h"

#include "IcuConv.h"
#include "OvMsg.h"
#include "Rfc2047.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <strings.h>

namespace ovmsg {

namespace {

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isWs(s[b])) ++b;
    while (e > b && isWs(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// True for controls, space, bytes of 0x7F and above, and the MIME tspecials; setParam uses it to
// choose between a bare token and a quoted string, and to pick the bytes it percent-encodes.
bool tspecialOrUnsafe(unsigned char c) {
    return c <= 0x20 || c >= 0x7F || c == '(' || c == ')' || c == '<' || c == '>' || c == '@' || c == ',' ||
           c == ';' || c == ':' || c == '\\' || c == '"' || c == '/' || c == '[' || c == ']' || c == '?' || c == '=';
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string pctDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A '%' is decoded only when two hex digits follow it; "%4G" or a trailing "%4" is copied
        // as written.
        if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The base name of a parameter name ("name*0*" -> "name") and its section facts.
struct NameParts {
    std::string base;
    int section = -1;  // -1: not continued
    bool extended = false;
};

// "name" gives a plain form; "name*" gives an extended one; "name*2" gives section 2; "name*2*"
// gives section 2, extended. Section numbers are read only when they have one to five digits, so
// atoi cannot overflow. A longer or non-numeric suffix without a final star, such as
// "name*123456", counts as the plain form of "name".
NameParts splitName(const std::string& name) {
    NameParts p;
    size_t star = name.find('*');
    if (star == std::string::npos) {
        p.base = name;
        return p;
    }
    p.base = name.substr(0, star);
    std::string rest = name.substr(star + 1);
    if (rest.empty()) {
        p.extended = true;
        return p;
    }
    if (rest.back() == '*') {
        p.extended = true;
        rest.pop_back();
    }
    if (!rest.empty() && rest.size() < 6 && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        p.section = std::atoi(rest.c_str());
    return p;
}

}  // namespace

// Example: `text/plain; charset="a\"b"` gives main "text/plain" and one parameter named charset,
// with value a"b and raw `charset="a\"b"`. Parameters with an empty name are dropped.
StructuredValue parseStructured(const std::string& value) {
    StructuredValue v;
    const size_t n = value.size();
    size_t i = 0;
    bool inQuote = false;
    // Quotes are tracked so a ';' inside a quoted string does not end main, and a backslash inside
    // quotes skips the next character so \" does not close the quote.
    while (i < n && (inQuote || value[i] != ';')) {
        if (value[i] == '"') inQuote = !inQuote;
        if (inQuote && value[i] == '\\' && i + 1 < n) ++i;
        ++i;
    }
    v.main = trim(value.substr(0, i));
    while (i < n) {
        while (i < n && (isWs(value[i]) || value[i] == ';')) ++i;
        if (i >= n) break;
        size_t nameStart = i;
        while (i < n && value[i] != '=' && value[i] != ';') ++i;
        MimeParam p;
        p.name = trim(value.substr(nameStart, i - nameStart));
        if (i >= n || value[i] == ';') {
            // A parameter without a value is kept as written.
            p.raw = p.name;
            if (!p.name.empty()) v.params.push_back(p);
            continue;
        }
        ++i;  // '='
        while (i < n && (value[i] == ' ' || value[i] == '\t')) ++i;
        if (i < n && value[i] == '"') {
            ++i;
            // An unterminated quoted string takes the rest of the input as its value. Text after a
            // closing quote and before the next ';' is read on the next pass as a separate
            // value-less parameter.
            while (i < n && value[i] != '"') {
                if (value[i] == '\\' && i + 1 < n) ++i;
                p.value.push_back(value[i]);
                ++i;
            }
            if (i < n) ++i;  // closing quote
        } else {
            size_t vs = i;
            while (i < n && value[i] != ';') ++i;
            p.value = trim(value.substr(vs, i - vs));
        }
        // raw spans from the name to the end of the value, quotes and escapes included, which lets
        // formatStructured reproduce the parameter exactly.
        p.raw = trim(value.substr(nameStart, i - nameStart));
        if (!p.name.empty()) v.params.push_back(std::move(p));
    }
    return v;
}

// Matches the whole name, so the extended and sectioned forms ("name*", "name*0") are not found
// under "name"; the first match wins.
bool paramRaw(const StructuredValue& v, const char* name, std::string& out) {
    for (const MimeParam& p : v.params)
        if (strcasecmp(p.name.c_str(), name) == 0) {
            out = p.value;
            return true;
        }
    return false;
}

bool paramUtf8(const StructuredValue& v, const char* name, std::string& out) {
    out.clear();
    // RFC 2231 forms take precedence over the plain one.
    std::map<int, const MimeParam*> sections;
    const MimeParam* single = nullptr;
    const MimeParam* plain = nullptr;
    for (const MimeParam& p : v.params) {
        NameParts np = splitName(p.name);
        if (strcasecmp(np.base.c_str(), name) != 0) continue;
        // std::map keeps the sections sorted by number; emplace keeps the first of any duplicate
        // number, as the single and plain pointers keep the first of theirs.
        if (np.section >= 0)
            sections.emplace(np.section, &p);
        else if (np.extended)
            single = single ? single : &p;
        else
            plain = plain ? plain : &p;
    }
    if (single || !sections.empty()) {
        std::string charset, bytes;
        bool firstSeen = false, anyExtended = single != nullptr;
        // Only the first piece may carry the charset'language' prefix. For example "utf-8''%C3%A9"
        // sets charset to "utf-8" and adds the two bytes C3 A9. A value with fewer than two quotes
        // is decoded whole and leaves charset unset.
        auto takeExtended = [&](const std::string& val, bool first) {
            std::string s = val;
            if (first) {
                size_t q1 = s.find('\'');
                size_t q2 = q1 == std::string::npos ? std::string::npos : s.find('\'', q1 + 1);
                if (q2 != std::string::npos) {
                    charset = s.substr(0, q1);
                    s = s.substr(q2 + 1);
                }
            }
            bytes += pctDecode(s);
        };
        if (single) {
            takeExtended(single->value, true);
        } else {
            int expect = 0;
            for (const auto& kv : sections) {
                // Sections must start at 0 and run without gaps: 0, 1, 3 uses only 0 and 1.
                // Without a section 0, bytes stay empty and the result is true with empty output.
                if (kv.first != expect) break;  // a gap ends the value
                NameParts np = splitName(kv.second->name);
                if (np.extended) {
                    // Passing !firstSeen looks for the charset prefix only in section 0, the first
                    // one taken; plain sections are appended unchanged.
                    takeExtended(kv.second->value, !firstSeen);
                    anyExtended = true;
                } else
                    bytes += kv.second->value;
                firstSeen = true;
                ++expect;
            }
        }
        // Sections that are all plain are one plain value cut in pieces: some programs write an
        // encoded word there and split it across the sections, so it is decoded once whole.
        if (!anyExtended) {
            out = decodeToUtf8(bytes, nullptr);
            return true;
        }
        std::string u8;
        // Fallback order: convert from the declared charset; else keep the bytes if they are
        // already valid UTF-8; else read them as Latin-1.
        if (!charset.empty() && convert(bytes.data(), bytes.size(), charset.c_str(), "utf-8", u8, true) == OVMSG_OK)
            out = u8;
        else if (isValidUtf8(bytes.data(), bytes.size()))
            out = bytes;
        else
            out = latin1ToUtf8(bytes.data(), bytes.size());
        return true;
    }
    if (!plain) return false;
    // The plain form is used only when there is no extended or sectioned form of the name.
    out = decodeToUtf8(plain->value, nullptr);
    return true;
}

// Compares base names, so "name", "name*" and every "name*N" or "name*N*" section are all removed.
void removeParam(StructuredValue& v, const char* name) {
    v.params.erase(std::remove_if(v.params.begin(), v.params.end(),
                                  [&](const MimeParam& p) { return strcasecmp(splitName(p.name).base.c_str(), name) == 0; }),
                   v.params.end());
}

void setParam(StructuredValue& v, const char* name, const std::string& value, const char* charset) {
    MimeParam np;
    np.name = name;
    np.value = value;
    bool ascii = isAscii(value.data(), value.size());
    // The extended form is written only for a non-empty charset and a value with non-ASCII bytes.
    // An ASCII value, or any value without a charset, is written as a token or a quoted string
    // with its bytes unchanged.
    if (charset && *charset && !ascii) {
        static const char hex[] = "0123456789ABCDEF";
        std::string enc;
        for (unsigned char c : value) {
            // '*', '\'' and '%' are also encoded because they delimit the extended syntax. For
            // example, the UTF-8 bytes C3 A9 become "name*=utf-8''%C3%A9".
            if (c < 0x80 && !tspecialOrUnsafe(c) && c != '*' && c != '\'' && c != '%') {
                enc.push_back(static_cast<char>(c));
            } else {
                enc.push_back('%');
                enc.push_back(hex[c >> 4]);
                enc.push_back(hex[c & 15]);
            }
        }
        np.name = std::string(name) + "*";
        np.raw = np.name + "=" + charset + "''" + enc;
    } else {
        // An empty value is never a token, so it is written as "".
        bool token = !value.empty() && std::none_of(value.begin(), value.end(), [](char c) { return tspecialOrUnsafe(static_cast<unsigned char>(c)); });
        if (token) {
            np.raw = std::string(name) + "=" + value;
        } else {
            std::string q = "\"";
            for (char c : value) {
                if (c == '"' || c == '\\') q.push_back('\\');
                q.push_back(c);
            }
            q.push_back('"');
            np.raw = std::string(name) + "=" + q;
        }
    }
    // Keep the place of the first existing form.
    size_t at = v.params.size();
    for (size_t k = 0; k < v.params.size(); ++k)
        if (strcasecmp(splitName(v.params[k].name).base.c_str(), name) == 0) {
            at = k;
            break;
        }
    removeParam(v, name);
    // Elements before the first match are never removed, so a found index stays valid. When
    // nothing matched, at was the old size, and min turns it into an append at the new end.
    at = std::min(at, v.params.size());
    v.params.insert(v.params.begin() + static_cast<std::ptrdiff_t>(at), std::move(np));
}

// Writes only main and each raw text, so parsed parameters come out byte for byte as read.
std::string formatStructured(const StructuredValue& v) {
    std::string out = v.main;
    for (const MimeParam& p : v.params) {
        out += "; ";
        out += p.raw;
    }
    return out;
}

// Example: "Text / HTML (x)" is lower-cased, each side of the '/' is trimmed, and the subtype is
// cut at the space, giving "text/html". A '/' at the start or the end gives an empty result.
std::string mediaType(const StructuredValue& v) {
    std::string m = lower(v.main);
    size_t slash = m.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= m.size()) return std::string();
    std::string type = trim(m.substr(0, slash)), sub = trim(m.substr(slash + 1));
    // A comment or junk after the subtype ends it.
    size_t cut = sub.find_first_of(" \t(");
    if (cut != std::string::npos) sub.resize(cut);
    if (type.empty() || sub.empty()) return std::string();
    return type + "/" + sub;
}

}  // namespace ovmsg
