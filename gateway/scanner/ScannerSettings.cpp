// Reading [scanner]. Timeouts are whole seconds from 1 up, bounded by a day: a scan that may
// wait longer holds a message (and an MTA's connection) for nothing. The stream bound is bytes
// from 1 up to 4 GiB - 1, the most clamd itself takes.
#include "ScannerSettings.h"

#include <sys/un.h>

#include <cstdlib>

namespace gw {
namespace {

// A timeout above this is refused: readScannerSettings uses it for both connect_timeout and
// scan_timeout, and any value up to it fits the unsigned fields it is cast to.
constexpr unsigned long long kMaxTimeout = 86400;
constexpr unsigned long long kMaxStream = 4294967295ull;

// Only spaces and tabs are stripped, at both ends; an all-blank value gives "", since both finds
// return npos. For example, "  60\t" gives "60".
std::string trimmed(const std::string& text) {
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

// A whole number from 1 to `max`; false for anything else.
bool wholeNumber(const std::string& text, unsigned long long max, unsigned long long& out) {
    // Digits only, so a sign, inner blanks or "0x" are refused before strtoull could accept them.
    // Twelve digits at most keeps the value far below overflow, which makes the range check exact.
    // Leading zeros pass: "007" reads as 7.
    if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long long n = std::strtoull(text.c_str(), nullptr, 10);
    if (n == 0 || n > max) return false;
    out = n;
    return true;
}

bool readNumber(GatewaySettings& settings, const char* key, unsigned long long max, const char* what,
                unsigned long long& out, std::string& error) {
    std::string raw;
    // A nonzero result from getString is taken as an absent key: `out` keeps the value it came
    // with, and no error is set.
    if (settings.getString(key, &raw, "scanner", 0) != 0) return true;
    if (!wholeNumber(trimmed(raw), max, out)) {
        // The text quotes `raw` as written, not the trimmed form that was checked.
        error = "[scanner] " + std::string(key) + " = '" + raw + "' must be " + what;
        return false;
    }
    return true;
}

}  // namespace

bool parseClamdAddress(const std::string& text, ClamdAddress& out, std::string& why) {
    ClamdAddress a;
    a.text = text;
    std::string rest;
    // On a text shorter than the prefix, compare looks at fewer characters and finds no match.
    // find(':') finds the prefix's own colon, so the path is everything after it.
    if (text.compare(0, 5, "unix:") == 0 || text.compare(0, 6, "local:") == 0) {
        a.kind = ClamdAddress::Kind::Unix;
        a.path = text.substr(text.find(':') + 1);
        if (a.path.empty() || a.path[0] != '/') {
            why = "must name an absolute socket path";
            return false;
        }
        // sun_path must also hold the terminating NUL. With a 108-byte sun_path, the longest path
        // accepted is 107 bytes.
        if (a.path.size() >= sizeof(sockaddr_un::sun_path)) {
            why = "names a socket path longer than " + std::to_string(sizeof(sockaddr_un::sun_path) - 1) + " bytes";
            return false;
        }
        out = a;
        return true;
    }
    if (text.compare(0, 5, "inet:") == 0) {
        a.kind = ClamdAddress::Kind::Inet;
        rest = text.substr(5);
    } else if (text.compare(0, 6, "inet6:") == 0) {
        a.kind = ClamdAddress::Kind::Inet6;
        rest = text.substr(6);
    } else {
        why = "is not unix:PATH, inet:PORT@HOST or inet6:PORT@HOST";
        return false;
    }
    size_t at = rest.find('@');
    unsigned long long port = 0;
    // wholeNumber refuses a port of 0, above 65535, or empty ("inet:@host"). The last test refuses
    // an empty host ("inet:3310@").
    if (at == std::string::npos || !wholeNumber(rest.substr(0, at), 65535, port) || at + 1 >= rest.size()) {
        why = "is not " + std::string(a.kind == ClamdAddress::Kind::Inet ? "inet" : "inet6") +
              ":PORT@HOST with a port from 1 to 65535";
        return false;
    }
    a.port = static_cast<unsigned>(port);
    a.host = rest.substr(at + 1);
    // "inet6:3310@[::1]" as Postfix writes it, as well as the bare address.
    if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
    out = a;
    return true;
}

bool readScannerSettings(GatewaySettings& settings, ScannerSettings& out, std::string& error) {
    // Work goes on a copy of `out`, so absent keys keep their built-in values. `out` is written
    // only at the end, so a refused value leaves the caller's settings untouched.
    ScannerSettings s = out;
    std::string raw;
    if (settings.getString("clamd", &raw, "scanner", 0) == 0) {
        s.clamd = trimmed(raw);
        std::string why;
        // An empty value is allowed: it turns the scanner off, and the address is reset below.
        if (!s.clamd.empty() && !parseClamdAddress(s.clamd, s.address, why)) {
            error = "[scanner] clamd = '" + raw + "' " + why;
            return false;
        }
        if (s.clamd.empty()) s.address = ClamdAddress();
    }
    // The values are widened to readNumber's type; the casts back cannot lose bits, since the
    // bounds are 86400 and 4294967295.
    unsigned long long connect = s.connectTimeoutSeconds;
    unsigned long long scan = s.scanTimeoutSeconds;
    unsigned long long stream = s.streamMaxLength;
    // The checks short-circuit, so only the first bad key is reported.
    if (!readNumber(settings, "connect_timeout", kMaxTimeout, "a number of seconds from 1 to 86400", connect, error) ||
        !readNumber(settings, "scan_timeout", kMaxTimeout, "a number of seconds from 1 to 86400", scan, error) ||
        !readNumber(settings, "stream_max_length", kMaxStream, "a number of bytes from 1 to 4294967295", stream,
                    error)) {
        return false;
    }
    raw.clear();
    if (settings.getString("on_failure", &raw, "scanner", 0) == 0) {
        const std::string v = trimmed(raw);
        // The comparison is exact and case-sensitive: "Hold" or "TEMPFAIL" is refused.
        if (v != "tempfail" && v != "hold") {
            error = "[scanner] on_failure = '" + raw + "' is neither tempfail nor hold";
            return false;
        }
        s.holdOnFailure = v == "hold";
    }
    raw.clear();
    if (settings.getString("pass_unscanned", &raw, "scanner", 0) == 0) {
        const std::string v = trimmed(raw);
        if (v != "yes" && v != "no") {
            error = "[scanner] pass_unscanned = '" + raw + "' is neither yes nor no";
            return false;
        }
        s.passUnscanned = v == "yes";
    }
    s.connectTimeoutSeconds = static_cast<unsigned>(connect);
    s.scanTimeoutSeconds = static_cast<unsigned>(scan);
    s.streamMaxLength = stream;
    out = s;
    return true;
}

}  // namespace gw
