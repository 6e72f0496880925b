/*
 * Reads an INI file once, at construction, into a map of section to key to value and answers
 * lookups from that map. A null path, or a file that does not parse, leaves the map empty and
 * `loaded` false.
 */
#include "ConfigFileOnDisk.h"

#include <ini.h>

#include <algorithm>

namespace KOLM {
namespace {

int storeValue(void* user, const char* section, const char* name, const char* value) {
    auto* values = static_cast<std::map<std::string, std::map<std::string, std::string>>*>(user);
    (*values)[section][name] = value;
    return 1;
}

}  // namespace

ConfigFileOnDisk::ConfigFileOnDisk(const char* path) {
    if (path == nullptr) return;
    // Settings written on Windows name key files with backslashes.
    std::string unixPath(path);
    std::replace(unixPath.begin(), unixPath.end(), '\\', '/');
    // ini_parse gives 0 only when the whole file parsed, so values stored before a bad line are
    // cleared below.
    loaded = ini_parse(unixPath.c_str(), storeValue, &_values) == 0;
    if (!loaded) _values.clear();
}

ConfigFileOnDisk::~ConfigFileOnDisk() = default;

bool ConfigFileOnDisk::getparam(const char* section, const char* key, std::string& out) {
    // A null, missing section or key returns false and leaves `out` unchanged.
    if (section == nullptr || key == nullptr) return false;
    auto s = _values.find(section);
    if (s == _values.end()) return false;
    auto k = s->second.find(key);
    if (k == s->second.end()) return false;
    out = k->second;
    return true;
}

}  // namespace KOLM
