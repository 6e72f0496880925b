/*
 * Holds the module's logger together with its charset and time-format settings. init reads these
 * from the global settings and the IDG_KOLM_UTIL resource bundle at start-up, the getters hand
 * them out afterwards, and reset returns them to their defaults. L1 to L3 format a line and pass
 * it to the logger only when the logger's level admits it.
 */
#include "ActionUtils.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "OvResbundle.h"

namespace {

// Module-wide state: written by init at start-up only, read afterwards.
KOLM::LogMsg* g_logger = nullptr;
std::string g_dstCharset = "us-ascii";
std::string g_localCharset = "us-ascii";
bool g_useMailCharset = false;
std::string g_timeFormat;

void logAt(int level, const char* format, va_list args) {
    // A line goes out when its level is at most the logger's level: at level 2, L1 and L2 lines
    // pass and L3 lines are dropped. Before init, or after reset, nothing is written.
    if (g_logger == nullptr || g_logger->level < level) return;
    char line[2048] = {0};
    vsnprintf(line, sizeof line, format, args);  // cuts at 2047 and always terminates
    // The line is passed through "%s" so that a percent sign in the formatted text is not read
    // again as a directive.
    g_logger->log(level, "%s", line);
}

}  // namespace

bool ActionUtils::init(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger) {
    g_logger = &logger;

    g_dstCharset = "us-ascii";
    if (settings.getString("PreferredCharset", &g_dstCharset, "General-Notification", 0) == 0) {
        L2("Default destination (preferred) charset is %s.", g_dstCharset.c_str());
    } else {
        L2("Assume 'us-ascii' for default destination (preferred) charset. The value is missing in global "
           "setting, section: %s, value: %s",
           "General-Notification", "PreferredCharset");
    }

    g_localCharset = "us-ascii";
    if (settings.getString("DefaultSourceCharset", &g_localCharset, "MessageModule", 0) == 0) {
        L2("Default source charset is %s.", g_localCharset.c_str());
    } else {
        L2("Assume 'us-ascii' for default source charset. The value is missing in global setting, section: %s, "
           "value: %s",
           "MessageModule", "DefaultSourceCharset");
    }

    g_useMailCharset = false;
    int useMail = 0;
    if (settings.getInt("UseMailCharsetAsDestinationCharset", &useMail, "MessageModule", 0) == 0) {
        // Any nonzero value turns the flag on; a setting present with 0 leaves it off without a
        // log line.
        if (useMail != 0) {
            g_useMailCharset = true;
            L2("Use mail charset is on. Mail modifications will attempt to use its charset before default "
               "destination charset.");
        }
    } else {
        L2("Use mail charset is off. The value is missing in global setting, section: %s, value: %s",
           "MessageModule", "UseMailCharsetAsDestinationCharset");
    }

    std::string locale;
    // The result is not checked, and locale starts empty, so a missing setting only steers the
    // fallback below away from "ja".
    settings.getString("locale", &locale, "general", 0);

    auto bundle = std::make_unique<KOLM::OvResbundle>("IDG_KOLM_UTIL", locale.c_str());
    std::string format;
    // A format that is found but empty counts as missing.
    if (bundle->getString("AU_NOTIFY_TIMEFORMAT", format) && !format.empty()) {
        g_timeFormat = format;
    } else {
        L2("ActionUtils: retrieve string from resource file failed");
        // Only the exact locale "ja" gets the year-first fallback.
        g_timeFormat = (locale == "ja") ? "%Y/%m/%d %T" : "%m/%d/%Y %r";
    }
    return true;
}

void ActionUtils::reset() {
    // Clearing the logger silences L1 to L3 until init runs again.
    g_logger = nullptr;
    g_dstCharset = "us-ascii";
    g_localCharset = "us-ascii";
    g_useMailCharset = false;
    g_timeFormat.clear();
}

const char* ActionUtils::getDefaultDstCharset() { return g_dstCharset.c_str(); }
const char* ActionUtils::getLocalCharset() { return g_localCharset.c_str(); }
bool ActionUtils::getUseMailCharsetFlag() { return g_useMailCharset; }
const char* ActionUtils::getNotifyTimeFormat() { return g_timeFormat.c_str(); }

void ActionUtils::L1(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logAt(1, format, args);
    va_end(args);
}

void ActionUtils::L2(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logAt(2, format, args);
    va_end(args);
}

void ActionUtils::L3(const char* format, ...) {
    va_list args;
    va_start(args, format);
    logAt(3, format, args);
    va_end(args);
}
