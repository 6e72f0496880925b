#pragma once
#include <map>
#include <string>
#include <vector>

#include "GlobalSetting.h"

namespace gw {

// The gateway's settings file (INI). Sections and keys are matched exactly; a key that is
// absent is "not found" and leaves the caller's preset value alone.
class GatewaySettings : public KOLM::GlobalSetting {
public:
    // The built-in settings, equal to examples/gateway.ini.
    static GatewaySettings defaults();
    // False with a one-line reason when the file cannot be read or is not valid INI.
    static bool loadFile(const std::string& path, GatewaySettings& out, std::string& error);
    static bool loadText(const std::string& text, GatewaySettings& out, std::string& error);

    int getInt(const char* key, int* value, const char* section, int reserved) override;
    int getString(const char* key, std::string* value, const char* section, int reserved) override;

    // Ours: a value of the [gateway] section, or `fallback` when absent.
    std::string gateway(const std::string& key, const std::string& fallback = std::string()) const;
    void set(const std::string& section, const std::string& key, const std::string& value);

private:
    std::map<std::string, std::map<std::string, std::string>> _values;
};

extern const char* const kEmbeddedSettings;

}  // namespace gw
