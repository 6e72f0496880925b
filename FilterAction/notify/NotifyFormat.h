#pragma once
// Small texts of notification composition. Library-internal: no exported header declares them.
#include <string>

// The Date header text: "%a, %d %b %Y %H:%M:%S" in local time with English day and month
// names whatever the locale, then the zone: " +hhmm" east of UTC, " -hhmm" at or west of it (so
// UTC reads " -0000"). At most `max` characters and a terminator go to `dst`; returns 0.
int formatNotifyDate(char* dst, int max);

// Whether `text` contains one of the POP3 placeholder addresses, which are never notified.
bool isPop3Placeholder(const char* text);

// A value taken from the scanned message, made fit for one header line: a folding line break
// (CR LF or LF before a blank or tab) is unfolded, any other CR or LF becomes a blank.
std::string singleHeaderLine(const std::string& text);

// A token value for the notification body, which is sent as text/html: "&", "<", ">", '"' and
// "'" become character references, so a value from the mail shows as text and never as markup
// (a link, a form, a script). Every other byte is kept, so the charset conversion that follows
// sees the same characters.
void appendHtmlEscaped(const char* value, size_t length, std::string& out);
