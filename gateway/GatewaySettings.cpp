/*
 * Holds INI settings as section-to-key-to-value strings and answers the library's GlobalSetting
 * lookups from them. Text from a file or the built-in copy goes through inih's string parser, and
 * each key lands in the map through set. The integer keys and log_level are then checked before
 * the result replaces the caller's object. gateway reads only the [gateway] section.
 */
#include "GatewaySettings.h"

#include <ini.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace gw {

// Kept equal to examples/gateway.ini (a test compares them).
const char* const kEmbeddedSettings = R"INI(; FilterAction gateway settings. These are also the built-in defaults that apply when
; `filteraction` runs without --config: everything lives under ./var.

[general]
locale =
queue_quarantine = var/quarantine
queue_archive = var/archive
queue_notify = var/notify
kolm_home = var/kolm

[General-Notification]
PreferredCharset = utf-8
SNMPServer =
Community =
MailFrom = postmaster@localhost
NotificationSkipScan = 0
NotificationHideRecipients = 1
NotificationGetSenderFromMIME = 0

[MessageModule]
DefaultSourceCharset = utf-8
UseMailCharsetAsDestinationCharset = 0
RemoveKolmMsgID = 0
IgnoreInsertError = 0
DisclaimerLineLimit = 990
TagNotEncoding = 0
TagDirectly = 0
IgnoreSnmpError = 1

[gateway]
store = var/filteraction.db
spool = var/spool
smtp_relay =
log_level = 2
log_file =
resources = resources
feedback_address =
snmp_enterprise_oid = 1.3.6.1.4.1.32473.1
snmp_default_community = kestra
)INI";

namespace {

struct ParseState {
    GatewaySettings* settings;
};

// inih calls this for each key; returning nonzero tells it to keep parsing, so no key stops the
// parse here.
int storeValue(void* user, const char* section, const char* name, const char* value) {
    static_cast<ParseState*>(user)->settings->set(section, name, value);
    return 1;
}

// Keys read as integers: a value that is not one is a mistake in the file, not a default.
const char* const kIntegerKeys[][2] = {
    {"General-Notification", "NotificationSkipScan"},
    {"General-Notification", "NotificationHideRecipients"},
    {"General-Notification", "NotificationGetSenderFromMIME"},
    {"MessageModule", "UseMailCharsetAsDestinationCharset"},
    {"MessageModule", "RemoveKolmMsgID"},
    {"MessageModule", "IgnoreInsertError"},
    {"MessageModule", "DisclaimerLineLimit"},
    {"MessageModule", "TagNotEncoding"},
    {"MessageModule", "TagDirectly"},
    {"MessageModule", "IgnoreSnmpError"},
    {"gateway", "log_level"},
};

}  // namespace

// The embedded text's load result is not checked; the returned settings are empty only if that
// text failed loadText.
GatewaySettings GatewaySettings::defaults() {
    GatewaySettings s;
    std::string error;
    loadText(kEmbeddedSettings, s, error);
    return s;
}

bool GatewaySettings::loadText(const std::string& text, GatewaySettings& out, std::string& error) {
    // Everything is parsed into a fresh object, which is moved into out only after every check
    // passes, so a failed load leaves the caller's settings as they were.
    GatewaySettings parsed;
    ParseState state{&parsed};
    int rc = ini_parse_string(text.c_str(), storeValue, &state);
    if (rc != 0) {
        // inih returns the number of the first bad line when positive, and a negative code for
        // other failures.
        error = rc > 0 ? "syntax error on line " + std::to_string(rc) : "cannot parse settings";
        return false;
    }
    for (const auto& k : kIntegerKeys) {
        std::string raw;
        int n = 0;
        // Only present keys are checked and an absent one passes; DisclaimerLineLimit = abc fails
        // because getString finds it but getInt returns 2.
        if (parsed.getString(k[1], &raw, k[0], 0) == 0 && parsed.getInt(k[1], &n, k[0], 0) != 0) {
            error = "[" + std::string(k[0]) + "] " + k[1] + " = '" + raw + "' is not an integer";
            return false;
        }
    }
    std::string level = parsed.gateway("log_level", "2");
    // This is stricter than the integer check: it takes exactly one digit from 0 to 3, so "02" is
    // refused although it is an integer. An absent key counts as 2.
    if (level.size() != 1 || level[0] < '0' || level[0] > '3') {
        error = "[gateway] log_level = '" + level + "' must be 0, 1, 2 or 3";
        return false;
    }
    out = std::move(parsed);
    return true;
}

bool GatewaySettings::loadFile(const std::string& path, GatewaySettings& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read settings file '" + path + "'";
        return false;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    // A NUL byte would cut the text short at c_str() inside loadText, so such a file is refused
    // rather than read only up to its first zero.
    if (buffer.str().find('\0') != std::string::npos) {
        error = "settings file '" + path + "' is not a text file";
        return false;
    }
    std::string why;
    if (!loadText(buffer.str(), out, why)) {
        error = "settings file '" + path + "': " + why;
        return false;
    }
    return true;
}

int GatewaySettings::getString(const char* key, std::string* value, const char* section, int) {
    // Returns 0 when the key is found, and 1 for a null argument or an absent section or key; the
    // trailing int is ignored.
    if (key == nullptr || section == nullptr || value == nullptr) return 1;
    auto s = _values.find(section);
    if (s == _values.end()) return 1;
    auto k = s->second.find(key);
    if (k == s->second.end()) return 1;
    *value = k->second;
    return 0;
}

int GatewaySettings::getInt(const char* key, int* value, const char* section, int) {
    std::string text;
    if (value == nullptr || getString(key, &text, section, 0) != 0) return 1;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Base 0 reads "0x10" as 16 and "010" as 8; trailing spaces and tabs are skipped afterwards.
    long n = std::strtol(begin, &end, 0);
    while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
    // "12abc", an empty value or a value outside int returns 2 and leaves *value unchanged.
    if (text.empty() || end == begin || *end != '\0' || errno == ERANGE || n < INT_MIN || n > INT_MAX) {
        return 2;  // present but not a number: the caller keeps its default
    }
    *value = static_cast<int>(n);
    return 0;
}

std::string GatewaySettings::gateway(const std::string& key, const std::string& fallback) const {
    auto s = _values.find("gateway");
    if (s == _values.end()) return fallback;
    auto k = s->second.find(key);
    return k == s->second.end() ? fallback : k->second;
}

void GatewaySettings::set(const std::string& section, const std::string& key, const std::string& value) {
    // When a key is repeated within a section, the later value overwrites the earlier one.
    _values[section][key] = value;
}

}  // namespace gw
