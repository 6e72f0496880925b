#pragma once
// The virus scanner's settings, the [scanner] section of the settings file: where clamd listens
// (`clamd`, in the forms [milter] socket takes), how long a connect and a whole scan may take, and
// the most bytes one scan sends (`stream_max_length`, clamd's own StreamMaxLength by default:
// clamd refuses a longer stream, so larger content is not sent at all). An empty or absent
// `clamd` means no scanner. A bad value stops the start with a one-line reason rather than
// leaving mail unscanned or scanned with a limit nobody chose.
#include <cstdint>
#include <string>

#include "GatewaySettings.h"

namespace gw {

// Where clamd listens, parsed from "unix:PATH" ("local:PATH" as well), "inet:PORT@HOST" or
// "inet6:PORT@HOST". `text` keeps the value as written, for failure texts.
struct ClamdAddress {
    enum class Kind { Unix, Inet, Inet6 };
    Kind kind = Kind::Unix;
    std::string path;  // Unix
    std::string host;  // Inet, Inet6: a name or a numeric address
    unsigned port = 0;
    std::string text;
};

// False with the reason ("is not unix:PATH, inet:PORT@HOST or inet6:PORT@HOST", ...).
bool parseClamdAddress(const std::string& text, ClamdAddress& out, std::string& why);

struct ScannerSettings {
    // Empty: no scanner is configured.
    std::string clamd;
    ClamdAddress address;
    unsigned connectTimeoutSeconds = 5;
    unsigned scanTimeoutSeconds = 60;
    // clamd's default StreamMaxLength (25 MiB).
    std::uint64_t streamMaxLength = 26214400;
    // How the milter answers the MTA when clamd gives no verdict (down, timed out, an ERROR):
    // on_failure = tempfail (the default, 451) or hold (the MTA's hold queue).
    bool holdOnFailure = false;
    // pass_unscanned = yes lets a message clamd gave no verdict on (down, timed out) go on, its
    // virus rules not run, with a log line; not one beyond the scanner's size limit. Off by
    // default: a scanner that fails never reads as clean.
    bool passUnscanned = false;

    bool enabled() const { return !clamd.empty(); }
};

// Reads [scanner]; an absent key keeps its built-in value. False with a one-line reason
// ("[scanner] scan_timeout = 'x' must be ...") for a value that is not usable.
bool readScannerSettings(GatewaySettings& settings, ScannerSettings& out, std::string& error);

}  // namespace gw
