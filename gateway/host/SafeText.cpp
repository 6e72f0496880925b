/*
 * Makes mail-derived text fit for JSON and log lines. dumpJson replaces bad UTF-8 instead of
 * throwing, visible escapes bad or control bytes one at a time, and currentExceptionText rethrows
 * the active exception to read its message.
 */
#include "SafeText.h"

#include <cstdio>
#include <exception>

namespace gw {

std::string dumpJson(const nlohmann::json& value, int indent) {
    // ensure_ascii is false, so valid non-ASCII stays as UTF-8. The replace handler turns invalid
    // bytes into U+FFFD instead of throwing.
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string visible(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char c) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        out += hex;
    };
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) {
                escape(c);
            } else {
                out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        // Lead bytes 0xC2–0xDF give 2, 0xE0–0xEF give 3, and 0xF0–0xF4 give 4. Bytes 0xC0, 0xC1,
        // 0xF5 and above, and stray continuation bytes give 0.
        size_t n = (c >> 5) == 0x6 && c >= 0xC2 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E && c <= 0xF4 ? 4 : 0;
        bool ok = n != 0 && i + n <= text.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        // Only the lead byte is escaped; the bytes after it are examined again. For example,
        // "\xC3A" becomes "\xC3" followed by "A".
        if (!ok) {
            escape(c);
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

std::string currentExceptionText() {
    try {
        // Rethrows the exception being handled. Outside a catch block this calls std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace gw
