#pragma once
#include <map>
#include <string>

namespace KOLM {

// A key file in INI syntax, read when constructed. A path written with backslashes, as
// Windows-born settings write them, is read with "/".
class ConfigFileOnDisk {
public:
    explicit ConfigFileOnDisk(const char* path);
    virtual ~ConfigFileOnDisk();
    // True when the key was found; `out` is then its value.
    virtual bool getparam(const char* section, const char* key, std::string& out);

    bool loaded = false;

private:
    std::map<std::string, std::map<std::string, std::string>> _values;
};

}  // namespace KOLM
