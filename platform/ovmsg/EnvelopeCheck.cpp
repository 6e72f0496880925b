// Envelope address checks (EnvelopeCheck.h). Bytes in, a yes or a reason out; no state.
#include "EnvelopeCheck.h"

#include <strings.h>

#include <cstdio>

namespace mailaddr {
namespace {

// Limits are in bytes, not characters, since sizes are taken with size(): a two-byte UTF-8 letter
// counts twice against the 64 of a local part.
constexpr size_t kMaxLocalPart = 64;
constexpr size_t kMaxDomain = 255;
// 256 octets for the path "<...>", brackets included.
constexpr size_t kMaxAddress = 254;

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not well formed.
size_t utf8Length(const std::string& s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte alone decides the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives
    // 3, 11110xxx gives 4, and a continuation byte (10xxxxxx) or 0xF8 and up gives 0.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // 0xC0 and 0xC1 could only start an overlong two-byte form of an ASCII byte, so they give 0,
    // as does a sequence cut off by the end of the string.
    if (n == 0 || (n == 2 && c < 0xC2) || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    }
    return n;
}

// One printable line for a refusal: control bytes and bytes that are not UTF-8 as \xNN, the
// same form the host's log lines use.
std::string printable(const std::string& text) {
    std::string out;
    // A bad byte is escaped alone and the scan resumes at the very next byte, so one broken lead
    // byte does not swallow what follows: "a", 0xE9, "b" becomes a\xE9b, because 0xE9 wants three
    // bytes and "b" is no continuation byte.
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = utf8Length(text, i);
        // Lead bytes above 0xF4 would start code points past U+10FFFF, so they are escaped here
        // although utf8Length accepts them.
        if (n == 0 || c < 0x20 || c == 0x7F || (n == 4 && c > 0xF4)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

bool isAtext(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // The loop stops at the string's terminating NUL, so a zero byte never matches a special.
    static const char kSpecials[] = "!#$%&'*+-/=?^_`{|}~";
    for (const char* p = kSpecials; *p; ++p) {
        if (*p == static_cast<char>(c)) return true;
    }
    return false;
}

// Faults that no part of an address may carry, quoted or not.
bool checkBytes(const std::string& a, std::string& why) {
    // The order of the tests decides which reason is given: CR and LF are tested before the
    // general control range, so "a\r\nb" reports a line break. A multibyte sequence is checked as
    // one unit and skipped whole.
    for (size_t i = 0; i < a.size();) {
        unsigned char c = static_cast<unsigned char>(a[i]);
        if (c == '\r' || c == '\n') return why = "holds a line break", false;
        if (c == 0) return why = "holds a NUL byte", false;
        if (c < 0x20 || c == 0x7F) return why = "holds a control character", false;
        // Brackets are refused even inside a quoted local part, since the address is later placed
        // between "<" and ">".
        if (c == '<' || c == '>') return why = "holds an angle bracket", false;
        size_t n = utf8Length(a, i);
        if (n == 0) return why = "is not valid UTF-8", false;
        i += n;
    }
    return true;
}

bool checkLocalPart(const std::string& local, std::string& why) {
    if (local.empty()) return why = "has an empty local part", false;
    if (local.size() > kMaxLocalPart) return why = "has a local part longer than 64 bytes", false;
    if (local.front() == '"') {
        if (local.size() < 2 || local.back() != '"') return why = "has an unterminated quoted local part", false;
        for (size_t i = 1; i + 1 < local.size(); ++i) {
            if (local[i] == '\\') {
                // The escaped byte is skipped; if it is the closing quote, that quote was escaped
                // and nothing closes the part, e.g. "ab\" in quotes (6 bytes) leaves i at 4 = size
                // - 1 and is refused.
                ++i;
                if (i + 1 >= local.size()) return why = "ends its quoted local part with a backslash", false;
            } else if (local[i] == '"') {
                return why = "has a quote inside its quoted local part", false;
            }
        }
        return true;
    }
    // Dot-atom form: no dot at either end and no two dots in a row.
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string::npos) {
        return why = "has a misplaced dot in its local part", false;
    }
    for (unsigned char c : local) {
        if (c == ' ' || c == '\t') return why = "holds a space outside a quoted local part", false;
        // Bytes of 0x80 and up pass here because checkBytes has already required them to be
        // well-formed UTF-8.
        if (c < 0x80 && c != '.' && !isAtext(c)) {
            return why = std::string("holds '") + static_cast<char>(c) + "' outside a quoted local part", false;
        }
    }
    return true;
}

bool checkDomain(const std::string& domain, std::string& why) {
    if (domain.empty()) return why = "has an empty domain", false;
    if (domain.size() > kMaxDomain) return why = "has a domain longer than 255 bytes", false;
    if (domain.front() == '[') {
        if (domain.back() != ']') return why = "has an unterminated address literal", false;
        // Only the closing bracket and the set of characters inside are checked; the literal is
        // not parsed as an address.
        for (size_t i = 1; i + 1 < domain.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(domain[i]);
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
                      c == ':' || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '-';
            if (!ok) return why = "has a bad address literal", false;
        }
        return true;
    }
    if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string::npos) {
        return why = "has a misplaced dot in its domain", false;
    }
    for (unsigned char c : domain) {
        // Bytes of 0x80 and up are let through so UTF-8 labels are accepted as they are.
        bool ok = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '.';
        if (!ok) {
            if (c == ' ' || c == '\t') return why = "holds a space in its domain", false;
            return why = std::string("holds '") + static_cast<char>(c) + "' in its domain", false;
        }
    }
    return true;
}

bool checkMailbox(const std::string& a, std::string& why) {
    // The length test comes before the byte test, so an overlong address that also holds a line
    // break is reported as too long.
    if (a.size() > kMaxAddress) return why = "is longer than 254 bytes", false;
    if (!checkBytes(a, why)) return false;
    // The domain starts after the last "@": a quoted local part may hold one of its own.
    size_t at = a.rfind('@');
    if (at == std::string::npos) return why = "has no domain", false;
    // The local part is checked first, so its fault is the one reported. For "a@b" in quotes
    // followed by "@c", rfind gives 5, so the local part is the quoted string and the domain is
    // "c".
    return checkLocalPart(a.substr(0, at), why) && checkDomain(a.substr(at + 1), why);
}

}  // namespace

bool checkEnvelopeSender(const std::string& address, std::string& why) {
    // On success why is left as it was.
    if (address.empty()) return true;  // the null reverse path of bounces
    return checkMailbox(address, why);
}

bool checkEnvelopeRecipient(const std::string& address, std::string& why) {
    if (address.empty()) return why = "is empty", false;
    // Only the whole word matches, in any case; "postmaster@x" still goes through checkMailbox.
    if (strcasecmp(address.c_str(), "postmaster") == 0) return true;
    return checkMailbox(address, why);
}

// The sender is checked first, then recipients in order; the first fault ends the check, and an
// empty recipient list with a good sender gives an empty string.
std::string checkEnvelope(const std::string& sender, const std::vector<std::string>& recipients) {
    std::string why;
    if (!checkEnvelopeSender(sender, why)) return "sender '" + printable(sender) + "' " + why;
    for (const auto& r : recipients) {
        if (!checkEnvelopeRecipient(r, why)) return "recipient '" + printable(r) + "' " + why;
    }
    return std::string();
}

}  // namespace mailaddr
