// Reading the scanner's marked-entity lists. A list comes from the scanner through the token
// map, so it is read as outside input: every number is range-checked (never wrapped, never
// narrowed to 32 bits), and one bad item rejects the list, so an action never acts on half of
// what the scanner meant.
#include "MarkedEntityList.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

// Longest item of a marked-entity list, in characters.
const size_t kMaxItemLength = 63;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// One item: a decimal id, blanks, the handle in hexadecimal (an optional 0x allowed).
bool parseItem(const std::string& item, MarkedEntity& out) {
    if (item.size() > kMaxItemLength) return false;
    const char* p = item.c_str();
    while (blank(*p)) ++p;
    if (*p < '0' || *p > '9') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long id = strtoul(p, &end, 10);
    if (errno == ERANGE || id > 0xFFFFFFFFul) return false;
    p = end;
    while (blank(*p)) ++p;
    if (!isxdigit(static_cast<unsigned char>(*p))) return false;
    errno = 0;
    unsigned long long handle = strtoull(p, &end, 16);
    if (errno == ERANGE || end == p || handle == 0 || handle > UINTPTR_MAX) return false;
    out.id = static_cast<unsigned>(id);
    out.entity = reinterpret_cast<OvMsgEntity*>(static_cast<uintptr_t>(handle));
    return true;
}

}  // namespace

bool parseMarkedEntityList(const char* text, std::vector<MarkedEntity>& out) {
    out.clear();
    if (text == nullptr || *text == '\0') return false;
    std::string list(text);
    size_t start = 0;
    for (;;) {
        size_t semi = list.find(';', start);
        MarkedEntity item{nullptr, 0};
        if (!parseItem(list.substr(start, semi == std::string::npos ? std::string::npos : semi - start), item)) {
            out.clear();
            return false;
        }
        out.push_back(item);
        if (semi == std::string::npos) return true;
        start = semi + 1;
    }
}

unsigned long long entityHandleValue(const OvMsgEntity* entity) {
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(entity));
}
