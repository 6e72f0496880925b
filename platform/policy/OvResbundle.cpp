#include "OvResbundle.h"
#include "ResourceFile.h"

namespace KOLM {

OvResbundle::OvResbundle(const char* group, const char* locale)
    : _group(group ? group : ""), _locale(locale ? locale : "") {}
OvResbundle::~OvResbundle() = default;

// Only the requested locale's file is consulted: a caller that gets nothing applies its own
// locale-dependent default.
bool OvResbundle::getString(const char* key, std::string& out) {
    if (key == nullptr) return false;
    return readResourceString(resourceDirectory(), _group, _locale, key, out);
}

void OvResbundle::setResourceDirectory(const std::string& dir) { KOLM::setResourceDirectory(dir); }
const std::string& OvResbundle::resourceDirectory() { return KOLM::resourceDirectory(); }

}  // namespace KOLM
