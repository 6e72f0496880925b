/*
 * Builds small texts for notification mail: the Date header, a test for POP3 placeholder
 * addresses, values from the scanned message flattened to one header line, and body tokens escaped
 * for HTML. The functions share no state; their only data are constant tables of placeholder
 * patterns and English day and month names.
 */
#include "NotifyFormat.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Slots of 64 bytes, ended by an empty one.
const char kPop3Placeholders[][64] = {"POP3FromLabel@*", "POP3ToLabel@*", "POP3_Mail_Sender", "POP3_Mail_Recipient",
                                      ""};

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January); the range check before use keeps
// both indexes in bounds.
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

int formatNotifyDate(char* dst, int max) {
    // A negative max writes nothing, not even a terminator.
    if (dst == nullptr || max < 0) return 0;
    time_t now = std::time(nullptr);
    struct tm local;
    std::string text;
    if (localtime_r(&now, &local) != nullptr && local.tm_wday >= 0 && local.tm_wday < 7 && local.tm_mon >= 0 &&
        local.tm_mon < 12) {
        // Named by hand, not by strftime: a gateway running in another locale must still write
        // a Date that mail readers parse.
        char date[2048];
        std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d", kDays[local.tm_wday], local.tm_mday,
                      kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
        text = date;
        // The bias is minutes to add to local time to reach UTC: positive west of Greenwich.
        long bias = -local.tm_gmtoff / 60;
        unsigned long magnitude = static_cast<unsigned long>(std::labs(bias));
        char zone[2048];
        std::snprintf(zone, sizeof zone, " %c%02lu%02lu", bias < 0 ? '+' : '-', magnitude / 60, magnitude % 60);
        text += zone;
    } else {
        // Used when local time cannot be broken down or its fields are out of range: ctime_r's
        // text without its newline, or an empty string if that fails too.
        char buffer[64];
        if (ctime_r(&now, buffer) != nullptr) {
            text = buffer;
            if (!text.empty() && text.back() == '\n') text.pop_back();
        }
    }
    size_t n = std::min(text.size(), static_cast<size_t>(max));
    std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
    return 0;
}

bool isPop3Placeholder(const char* text) {
    if (text == nullptr) return false;
    // The empty slot ends the scan. strstr matches anywhere in text and takes the '*' literally,
    // so any address that contains a pattern counts.
    for (size_t i = 0; kPop3Placeholders[i][0] != '\0'; ++i) {
        if (std::strstr(text, kPop3Placeholders[i]) != nullptr) return true;
    }
    return false;
}

std::string singleHeaderLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\r' && c != '\n') {
            out.push_back(c);
            continue;
        }
        size_t next = i + 1;
        // CR LF counts as one break. "a\r\n b" becomes "a b" because the break is dropped and the
        // blank kept, while "a\nb" also becomes "a b" because the break is replaced.
        if (c == '\r' && next < text.size() && text[next] == '\n') ++next;
        bool fold = next < text.size() && (text[next] == ' ' || text[next] == '\t');
        if (!fold) out.push_back(' ');
        // Steps past the LF of a CR LF pair; the loop's ++i then lands on the byte after the
        // break.
        i = next - 1;
    }
    return out;
}

void appendHtmlEscaped(const char* value, size_t length, std::string& out) {
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < length; ++i) {
        const char* reference = nullptr;
        switch (value[i]) {
            case '&': reference = "&amp;"; break;
            case '<': reference = "&lt;"; break;
            case '>': reference = "&gt;"; break;
            case '"': reference = "&quot;"; break;
            case '\'': reference = "&#39;"; break;
            default: continue;
        }
        // Copies the plain run before the special byte in one append, then the reference, and
        // moves run past the byte.
        out.append(value + run, i - run);
        out += reference;
        run = i + 1;
    }
    // The tail after the last special byte, or the whole value when there was none.
    out.append(value + run, length - run);
}
