// Archive area folders; see AreaFolder.h. Pure functions of the name: no file is touched here.
#include "AreaFolder.h"

#include "DoneLog.h"
#include "SpoolFiles.h"

namespace gw {
namespace {

constexpr char kDigestMark = '+';
constexpr size_t kDigestDigits = 12;

bool plainByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

bool isPlain(const std::string& name) {
    // A leading "." is refused, so ".", ".." and hidden names never serve as their own folder.
    if (name.empty() || name.size() > kMaxPlainAreaFolder || name[0] == '.') return false;
    for (unsigned char c : name) {
        if (!plainByte(c)) return false;
    }
    return true;
}

bool isHexDigits(const std::string& text) {
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

std::string archiveAreaFolder(const std::string& area) {
    if (isPlain(area)) return area;
    std::string out;
    // Only the first 200 bytes are kept, each replaced one for one: a two-byte UTF-8 letter
    // becomes "__". For example, "a/b" becomes "a_b".
    for (unsigned char c : area.substr(0, kMaxPlainAreaFolder)) out.push_back(plainByte(c) ? static_cast<char>(c) : '_');
    if (!out.empty() && out[0] == '.') out[0] = '_';
    return out + kDigestMark + inputDigest(area).substr(0, kDigestDigits);
}

bool isArchiveAreaFolder(const std::string& folder) {
    if (safeFileName(folder) == folder) return true;  // this version's plain names, and earlier versions' folders
    // For "x+0123456789ab" (14 bytes), mark is 1. A 13-byte folder gives mark 0, and so an empty
    // stem, which the check below allows.
    const size_t mark = folder.size() > kDigestDigits ? folder.size() - kDigestDigits - 1 : std::string::npos;
    if (mark == std::string::npos || folder[mark] != kDigestMark) return false;
    const std::string stem = folder.substr(0, mark);
    // Only lowercase hex passes, as the digest is written here.
    return (stem.empty() || (stem[0] != '.' && safeFileName(stem) == stem)) && isHexDigits(folder.substr(mark + 1));
}

}  // namespace gw
