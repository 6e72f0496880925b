#pragma once
#include <string>

namespace gw {

// Creates a directory and its parents; 0 or an errno value.
int makeDirectories(const std::string& path);
// Writes a file atomically (temporary file in the same directory, fsync, rename), creating
// the directory first; 0 or an errno value.
int writeFileAtomically(const std::string& path, const std::string& content);
// Appends one line and syncs it; 0 or an errno value.
int appendLine(const std::string& path, const std::string& line);
// A name that is safe as one path component: letters, digits, ".", "-" and "_" are kept,
// everything else becomes "_"; "", "." and ".." become "_".
std::string safeFileName(const std::string& name);

}  // namespace gw
