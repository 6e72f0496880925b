/*
 * Looks up the strings of one resource group through the process-wide resource directory and
 * locale.
 */
#include "OvResbundle.h"
#include "ResourceFile.h"

namespace KOLM {

// A null group becomes empty, which readResourceString refuses, so every lookup then fails.
OvCachedResbundle::OvCachedResbundle(const char* group) : _group(group ? group : "") {}
OvCachedResbundle::~OvCachedResbundle() = default;

bool OvCachedResbundle::getString(const char* key, std::string& out) {
    if (key == nullptr) return false;
    // The locale's own string first, then the default bundle.
    return readResourceString(resourceDirectory(), _group, resourceLocale(), key, out) ||
           readResourceString(resourceDirectory(), _group, "", key, out);
}

// The locale is global: changing it affects every bundle in the process.
void OvCachedResbundle::setLocale(const std::string& locale) { setResourceLocale(locale); }

}  // namespace KOLM
