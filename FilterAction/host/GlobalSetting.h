#pragma once
#include <string>

namespace KOLM {

// The gateway's settings. A result of 0 means the key was found and the output written;
// any other result means missing, and the caller's preset output stays untouched.
class GlobalSetting {
public:
    virtual ~GlobalSetting() = default;
    virtual int getInt(const char* key, int* value, const char* section, int reserved) = 0;
    virtual int getString(const char* key, std::string* value, const char* section, int reserved) = 0;
};

}  // namespace KOLM
