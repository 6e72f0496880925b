/*
 * Classifies a store location as PostgreSQL by its URI scheme, and builds a copy of it that is
 * safe to display. That copy masks a password in the user part, between the first ':' after the
 * scheme and the last '@' before the host part ends. It also masks the value of each password=
 * query parameter.
 */
#include "StoreLocation.h"

namespace KOLM {

bool isServerStore(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::string displayStore(const std::string& location) {
    if (!isServerStore(location)) return location;
    std::string out = location;
    // The host part ends at the first '/', '?' or '#' after "://". It is found again after masking
    // because the replacement changes the string's length.
    std::size_t start = out.find("://") + 3;
    std::size_t end = out.find_first_of("/?#", start);
    if (end == std::string::npos) end = out.size();
    std::size_t at = out.rfind('@', end);
    if (at != std::string::npos && at >= start) {
        std::size_t colon = out.find(':', start);
        if (colon != std::string::npos && colon < at) {
            out.replace(colon + 1, at - colon - 1, "***");
            end = out.find_first_of("/?#", start);
            if (end == std::string::npos) end = out.size();
        }
    }
    std::size_t query = out.find('?', end);
    if (query == std::string::npos) return out;
    std::size_t pos = query + 1;
    while (pos < out.size()) {
        std::size_t amp = out.find_first_of("&#", pos);
        if (amp == std::string::npos) amp = out.size();
        std::size_t eq = out.find('=', pos);
        if (eq != std::string::npos && eq < amp && out.compare(pos, eq - pos, "password") == 0) {
            out.replace(eq + 1, amp - eq - 1, "***");
            // Moves past the new "***" (eq + 4) before continuing, so
            // "?password=pw&sslmode=require" becomes "?password=***&sslmode=require".
            amp = eq + 4;
        }
        if (amp >= out.size() || out[amp] == '#') break;
        pos = amp + 1;
    }
    return out;
}

}  // namespace KOLM
