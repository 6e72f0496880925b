#pragma once
// The folder an archive area's messages lie in, below the archive directory. An area's name is
// the administrator's free text; its folder must be one plain path component that no other area
// shares and that a listing never hides. A name made only of letters, digits, ".", "-" and "_"
// (not starting with "."; at most kMaxPlainAreaFolder characters) is its own folder, as it always
// was. Any other name has its unsafe bytes replaced by "_" (a leading "." too) and gets
// "+<12 hex digits of the SHA-256 of the name>": "+" never occurs in a name kept as it is, so a
// kept name and a changed one never meet, and two changed names meet only if their digests do.
//
// Earlier versions only replaced the bytes (hiding "../x" as ".._x", and putting every non-ASCII
// name of the same length into one folder of "_"). Those folders are still read.
#include <cstddef>
#include <string>

namespace gw {

constexpr size_t kMaxPlainAreaFolder = 200;

// The folder an archive of this area is written to.
std::string archiveAreaFolder(const std::string& area);
// Whether a folder below the archive may hold archived messages: one this version names, or one
// an earlier version named. Never "", ".", ".." or anything with a "/".
bool isArchiveAreaFolder(const std::string& folder);

}  // namespace gw
