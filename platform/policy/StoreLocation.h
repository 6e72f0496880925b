#pragma once
// Store locations: a file path (SQLite) or a libpq connection URI (PostgreSQL).
#include <string>

namespace KOLM {

// True for "postgresql://..." and "postgres://...".
bool isServerStore(const std::string& location);

// The location as it may be shown in a log line or an error: a password in the URI (in its user
// part or as a password= parameter) is replaced by "***". A file path comes back unchanged.
std::string displayStore(const std::string& location);

}  // namespace KOLM
