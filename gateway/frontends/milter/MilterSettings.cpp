/*
 * Reads the [milter] section of the settings into a MilterSettings and checks each value. Keys
 * that are absent or empty keep the defaults of a fresh MilterSettings. A bad value returns false
 * with a one-line error naming the key.
 */
#include "MilterSettings.h"

#include <cctype>

namespace gw {
namespace milter {
namespace {

// Takes a run of at most 12 leading digits, then an optional unit k, M or G as a binary shift. For
// example, "10M" gives 10 << 20 = 10485760. Any other suffix, or no digits, fails.
bool parseSize(const std::string& text, size_t& out) {
    size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits == 0 || digits > 12) return false;
    unsigned long long n = std::stoull(text.substr(0, digits));
    std::string unit = text.substr(digits);
    if (unit == "k" || unit == "K") {
        n <<= 10;
    } else if (unit == "m" || unit == "M") {
        n <<= 20;
    } else if (unit == "g" || unit == "G") {
        n <<= 30;
    } else if (!unit.empty()) {
        return false;
    }
    // A size of zero is refused, including "0K".
    if (n == 0) return false;
    out = static_cast<size_t>(n);
    return true;
}

// Octal permission bits, as chmod(1) takes them: 660, 0660. Nothing beyond 0777: set-id and
// sticky bits mean nothing on a socket.
bool parseMode(const std::string& text, unsigned& out) {
    // At most six octal digits, so leading zeros such as "000660" pass. "660" and "0660" both read
    // as 0660.
    if (text.empty() || text.size() > 6 || text.find_first_not_of("01234567") != std::string::npos) return false;
    unsigned mode = static_cast<unsigned>(std::stoul(text, nullptr, 8));
    if (mode > 0777) return false;
    out = mode;
    return true;
}

}  // namespace

bool readMilterSettings(GatewaySettings& settings, MilterSettings& out, std::string& error) {
    MilterSettings s;
    std::string value;
    // The socket has no default: it must be present and non-empty.
    if (settings.getString("socket", &s.socket, "milter", 0) != 0 || s.socket.empty()) {
        error = "[milter] socket is not set (inet:PORT@ADDR or unix:PATH)";
        return false;
    }
    // Only these four prefixes pass; runMilter treats "unix:" and "local:" alike as a socket file
    // path.
    if (s.socket.compare(0, 5, "inet:") != 0 && s.socket.compare(0, 6, "inet6:") != 0 &&
        s.socket.compare(0, 5, "unix:") != 0 && s.socket.compare(0, 6, "local:") != 0) {
        error = "[milter] socket '" + s.socket + "' is not inet:PORT@ADDR or unix:PATH";
        return false;
    }
    value.clear();
    if (settings.getString("socket_mode", &value, "milter", 0) == 0 && !value.empty() &&
        !parseMode(value, s.socketMode)) {
        error = "[milter] socket_mode '" + value + "' is not an octal mode (like 0660)";
        return false;
    }
    value.clear();
    if (settings.getString("on_failure", &value, "milter", 0) == 0 && !value.empty()) {
        // "tempfail" leaves holdOnFailure at its default, and "hold" for on_limit leaves
        // rejectOnLimit at its default.
        if (value == "hold") {
            s.holdOnFailure = true;
        } else if (value != "tempfail") {
            error = "[milter] on_failure '" + value + "' is neither tempfail nor hold";
            return false;
        }
    }
    value.clear();
    if (settings.getString("on_limit", &value, "milter", 0) == 0 && !value.empty()) {
        if (value == "reject") {
            s.rejectOnLimit = true;
        } else if (value != "hold") {
            error = "[milter] on_limit '" + value + "' is neither hold nor reject";
            return false;
        }
    }
    value.clear();
    if (settings.getString("max_message_size", &value, "milter", 0) == 0 && !value.empty() &&
        !parseSize(value, s.maxMessageSize)) {
        error = "[milter] max_message_size '" + value + "' is not a size (bytes, or with k, M or G)";
        return false;
    }
    // Read unchecked; runMilter's writeReport writes no report when this stays empty.
    settings.getString("report_dir", &s.reportDir, "milter", 0);
    value.clear();
    if (settings.getString("timeout", &value, "milter", 0) == 0 && !value.empty()) {
        // Seven digits at most, so stoi cannot overflow an int. Zero is refused, and runMilter
        // sets a timeout only when it is above zero.
        if (value.size() > 7 || value.find_first_not_of("0123456789") != std::string::npos || std::stoi(value) == 0) {
            error = "[milter] timeout '" + value + "' is not a number of seconds";
            return false;
        }
        s.timeout = std::stoi(value);
    }
    value.clear();
    if (settings.getString("recovery_interval", &value, "milter", 0) == 0 && !value.empty()) {
        // Unlike timeout, zero is accepted here.
        if (value.size() > 7 || value.find_first_not_of("0123456789") != std::string::npos) {
            error = "[milter] recovery_interval '" + value + "' is not a number of seconds";
            return false;
        }
        s.recoveryInterval = static_cast<unsigned>(std::stoul(value));
    }
    // Written only once every key has passed, so a failure leaves `out` untouched.
    out = s;
    return true;
}

}  // namespace milter
}  // namespace gw
