/*
 * Reads the gateway's INI settings into a section-to-key-to-value map, from the built-in text or
 * from a file. loadText blanks the rule sections, lets inih feed each entry through storeValue
 * into a fresh object, checks the integer keys and log_level, and only then moves the result into
 * `out`, so a failure leaves `out` as it was. loadFile checks the file first and then calls
 * loadText. Afterwards it lists unknown entries against defaults(), rewrites relative path keys
 * against the file's folder, and fills missing [gateway] keys from the defaults.
 */
#include "GatewaySettings.h"

#include <ini.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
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
store_reload = 5
spool = var/spool
smtp_relay =
; A delivery that fails for now waits in <spool>/retry: first retry after minimal_backoff_time,
; each wait twice the last up to maximal_backoff_time, held for good after maximal_queue_lifetime
; (seconds, or a number with s, m, h or d).
minimal_backoff_time = 300s
maximal_backoff_time = 3600s
maximal_queue_lifetime = 5d
log_level = 2
log_file =
resources = resources
feedback_address =
snmp_enterprise_oid = 1.3.6.1.4.1.32473.1
snmp_default_community = kestra
; Limits on one message, checked before it is parsed; a message beyond one is held (the milter
; answers as [milter] on_limit says). Parts count every MIME entity; nesting counts multiparts
; and enclosed messages; header_size_limit is one field with its folded lines, in bytes.
mime_part_limit = 5000
mime_nesting_limit = 100
header_size_limit = 102400
header_block_limit = 1048576
; The domains that are ours, for rules with `direction`: comma- or space-separated;
; ".example.org" takes its subdomains too.
local_domains =
; Limits on one archive attached to a message, read only as far as they allow: a part beyond
; one is unscannable (rules can test that). Depth counts archives inside one another, the part
; itself as 1; members count the entries at every depth; size is the bytes expanded in all, in
; bytes; ratio is those bytes per byte of the part, once more than 1 MiB is expanded.
archive_depth_limit = 8
archive_member_limit = 3000
archive_size_limit = 104857600
archive_ratio_limit = 100
)INI";

namespace {

// The folder a settings file is in; empty for a file named without one (the working directory).
std::string parentOfFile(const std::string& path) {
    // Examples: "conf/gw.ini" gives "conf", "/gw.ini" gives "/", and "gw.ini" gives "".
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Carries the target object through inih's void* user pointer into storeValue.
struct ParseState {
    GatewaySettings* settings;
};

// inih calls this once per name = value line. A key repeated in one section keeps its last value,
// because set overwrites. Returning nonzero tells inih the entry was accepted, so parsing goes on.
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
    {"gateway", "store_reload"},
};

// Keys that name a file or a folder: relative values are relative to the settings file.
const char* const kPathKeys[][2] = {
    {"gateway", "store"},          {"gateway", "spool"},         {"gateway", "log_file"},
    {"gateway", "resources"},      {"general", "queue_quarantine"}, {"general", "queue_archive"},
    {"general", "queue_notify"},   {"general", "kolm_home"},
};

// Sections their own readers take (the milter's, gateway/frontends/milter/MilterSettings; the
// virus scanner's, gateway/scanner/ScannerSettings): they have no built-in values, but their keys
// are as known as those of the built-in sections.
const struct {
    const char* section;
    // The keys each of these sections accepts, matched exactly.
    std::vector<const char*> keys;
} kOwnSections[] = {
    {"milter", {"socket", "on_failure", "max_message_size", "report_dir", "timeout", "recovery_interval", "on_limit",
                "socket_mode"}},
    {"scanner", {"clamd", "connect_timeout", "scan_timeout", "stream_max_length", "on_failure", "pass_unscanned"}},
};

// Sections and keys the built-in settings know; anything else in a file is most likely a typo.
std::vector<std::string> unknownEntries(const std::map<std::string, std::map<std::string, std::string>>& file,
                                        GatewaySettings known, const std::string& path) {
    // `known` is taken by value because getString is not const and the caller's built-in settings
    // are. A section listed in kOwnSections has its keys checked against that list. One of the
    // four built-in sections has each key looked up in `known`. Any other section gets one warning
    // for the whole section.
    std::vector<std::string> out;
    std::string ignored;
    for (const auto& section : file) {
        bool sectionKnown = false;
        for (const char* name : {"general", "General-Notification", "MessageModule", "gateway"}) {
            sectionKnown = sectionKnown || section.first == name;
        }
        bool ownSection = false;
        for (const auto& own : kOwnSections) {
            if (section.first != own.section) continue;
            ownSection = true;
            for (const auto& key : section.second) {
                bool keyKnown = false;
                for (const char* name : own.keys) keyKnown = keyKnown || key.first == name;
                if (!keyKnown) {
                    out.push_back("settings file '" + path + "': unknown key " + key.first + " in [" + section.first +
                                  "] is ignored");
                }
            }
        }
        // Without this skip, [milter] and [scanner] would be reported as unknown sections, since
        // `known` has neither.
        if (ownSection) continue;
        if (!sectionKnown) {
            out.push_back("settings file '" + path + "': unknown section [" + section.first + "], its keys are ignored");
            continue;
        }
        for (const auto& key : section.second) {
            // A key is known when the built-in settings hold it under the same section. For
            // example, [gateway] logLevel is reported because only log_level exists.
            if (known.getString(key.first.c_str(), &ignored, section.first.c_str(), 0) != 0) {
                out.push_back("settings file '" + path + "': unknown key " + key.first + " in [" + section.first +
                              "] is ignored");
            }
        }
    }
    return out;
}

}  // namespace

// The error is dropped. If the embedded text failed to parse, loadText would leave `s` empty
// rather than half filled.
GatewaySettings GatewaySettings::defaults() {
    GatewaySettings s;
    std::string error;
    loadText(kEmbeddedSettings, s, error);
    return s;
}

bool GatewaySettings::loadText(const std::string& text, GatewaySettings& out, std::string& error) {
    GatewaySettings parsed;
    ParseState state{&parsed};
    // Rule sections have their own reader (RuleConfig); their lines may be longer than inih takes.
    int rc = ini_parse_string(withoutRuleSections(text).c_str(), storeValue, &state);
    if (rc != 0) {
        // A positive rc is the first line inih rejected. A negative one means the parse could not
        // run at all.
        error = rc > 0 ? "syntax error on line " + std::to_string(rc) : "cannot parse settings";
        return false;
    }
    for (const auto& k : kIntegerKeys) {
        std::string raw;
        int n = 0;
        // Only a key that is present but not an integer fails (getInt returns 2); an absent key
        // passes. Because strtol runs with base 0, "0x10" is read as 16 and "010" as 8, while
        // "99x" fails.
        if (parsed.getString(k[1], &raw, k[0], 0) == 0 && parsed.getInt(k[1], &n, k[0], 0) != 0) {
            error = "[" + std::string(k[0]) + "] " + k[1] + " = '" + raw + "' is not an integer";
            return false;
        }
    }
    // An absent log_level falls back to "2", which passes. Exactly one digit from 0 to 3 is
    // allowed, so "02" is refused even though getInt would read it.
    std::string level = parsed.gateway("log_level", "2");
    if (level.size() != 1 || level[0] < '0' || level[0] > '3') {
        error = "[gateway] log_level = '" + level + "' must be 0, 1, 2 or 3";
        return false;
    }
    // This is the only place `out` changes. Every failure above returns before it.
    out = std::move(parsed);
    return true;
}

bool GatewaySettings::loadFile(const std::string& path, GatewaySettings& out, std::string& error) {
    struct stat st {};
    // Stat comes first so that a missing file, a directory and a special file each get their own
    // reason.
    if (::stat(path.c_str(), &st) != 0) {
        error = "cannot read settings file '" + path + "': " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "settings file '" + path + "' is " + (S_ISDIR(st.st_mode) ? "a directory" : "not a regular file");
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read settings file '" + path + "': " + std::strerror(errno);
        return false;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    // inih reads a C string, so a NUL byte would silently cut the text short at c_str(). Such a
    // file is refused instead.
    if (buffer.str().find('\0') != std::string::npos) {
        error = "settings file '" + path + "' is not a text file";
        return false;
    }
    GatewaySettings parsed;
    std::string why;
    if (!loadText(buffer.str(), parsed, why)) {
        error = "settings file '" + path + "': " + why;
        return false;
    }
    const GatewaySettings builtIn = defaults();
    // The warnings come from the file's own entries, before paths are rewritten and defaults are
    // added. Only loadFile sets them; loadText leaves them empty.
    parsed._warnings = unknownEntries(parsed._values, builtIn, path);

    // An empty folder means the file was named without a directory. Its relative paths then stay
    // relative to the working directory, which is already the file's folder.
    std::string folder = parentOfFile(path);
    for (const auto& k : kPathKeys) {
        auto section = parsed._values.find(k[0]);
        if (section == parsed._values.end()) continue;
        auto value = section->second.find(k[1]);
        // Absent, empty and absolute values are left alone.
        if (value == section->second.end() || value->second.empty() || value->second[0] == '/' || folder.empty()) {
            continue;
        }
        // A store given as a connection URI is not a file.
        if (value->second.find("://") != std::string::npos) continue;
        // Examples: folder "/etc/fa" with "var/spool" gives "/etc/fa/var/spool", and folder "/"
        // gives "/var/spool" rather than "//var/spool".
        value->second = (folder == "/" ? std::string() : folder) + "/" + value->second;
    }
    // The host's own keys that the file leaves out: the built-in values, as they are.
    for (const auto& key : builtIn._values.at("gateway")) {
        // operator[] creates [gateway] when the file has none.
        auto& section = parsed._values["gateway"];
        if (section.count(key.first) == 0) section[key.first] = key.second;
    }
    out = std::move(parsed);
    return true;
}

// Returns 0 and sets `*value` when the key exists. It returns 1 for a null argument, a missing
// section or a missing key. The trailing int is ignored.
int GatewaySettings::getString(const char* key, std::string* value, const char* section, int) {
    if (key == nullptr || section == nullptr || value == nullptr) return 1;
    auto s = _values.find(section);
    if (s == _values.end()) return 1;
    auto k = s->second.find(key);
    if (k == s->second.end()) return 1;
    *value = k->second;
    return 0;
}

// Returns 1 when the key is absent or `value` is null, 2 when the text is not an int, and 0
// otherwise. strtol skips leading blanks, and the loop below allows trailing spaces and tabs.
int GatewaySettings::getInt(const char* key, int* value, const char* section, int) {
    std::string text;
    if (value == nullptr || getString(key, &text, section, 0) != 0) return 1;
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(begin, &end, 0);
    while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
    // An empty value is refused here because strtol would leave `end` at `begin` anyway. A long
    // outside int's range is refused even when strtol itself did not overflow.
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

// Adds the section on first use and overwrites an existing key.
void GatewaySettings::set(const std::string& section, const std::string& key, const std::string& value) {
    _values[section][key] = value;
}

namespace {

// Trims only spaces and tabs. An all-blank string gives "".
std::string trimBlanks(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

}  // namespace

// Each input line yields one output line, so line numbers are kept. A rule line becomes empty, and
// a final line without '\n' gets none added. The rule section's header line is dropped as well,
// because inRule is set before the append.
std::string withoutRuleSections(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    bool inRule = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        size_t end = eol == std::string::npos ? text.size() : eol;
        std::string line = trimBlanks(text.substr(pos, end - pos));
        // The trailing '\r' of a CRLF line is ignored only for header detection. Kept lines are
        // copied raw, with the '\r'.
        if (!line.empty() && line.back() == '\r') line = trimBlanks(line.substr(0, line.size() - 1));
        if (!line.empty() && line[0] == '[') {
            size_t close = line.find(']');
            std::string section = close == std::string::npos ? std::string() : trimBlanks(line.substr(1, close - 1));
            // "[rule spam]" and "[rule]" start a rule section, while "[rules]" does not. A "["
            // line without "]" gives an empty name, which ends any rule section.
            inRule = section.compare(0, 5, "rule ") == 0 || section == "rule";
        }
        if (!inRule) out.append(text, pos, end - pos);
        if (eol != std::string::npos) out.push_back('\n');
        pos = end + 1;
    }
    return out;
}

}  // namespace gw
