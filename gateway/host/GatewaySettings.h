#pragma once
#include <map>
#include <string>
#include <vector>

#include "GlobalSetting.h"

namespace gw {

// The gateway's settings file (INI). Sections and keys are matched exactly; a key that is
// absent is "not found" and leaves the caller's preset value alone, except in [gateway]: a key
// of the host's own section that a file leaves out takes its built-in value (as main.cf does).
class GatewaySettings : public KOLM::GlobalSetting {
public:
    // The built-in settings, equal to examples/gateway.ini.
    static GatewaySettings defaults();
    // False with a one-line reason when the file cannot be read, is no regular file or is not
    // valid INI. A relative path in the file (store, spool, log_file, resources, the queue
    // directories, kolm_home) is taken relative to the file's own folder; [gateway] keys the file
    // leaves out are the built-in ones. Unknown sections and keys are listed in warnings().
    static bool loadFile(const std::string& path, GatewaySettings& out, std::string& error);
    static bool loadText(const std::string& text, GatewaySettings& out, std::string& error);

    int getInt(const char* key, int* value, const char* section, int reserved) override;
    int getString(const char* key, std::string* value, const char* section, int reserved) override;

    // Ours: a value of the [gateway] section, or `fallback` when absent.
    std::string gateway(const std::string& key, const std::string& fallback = std::string()) const;
    void set(const std::string& section, const std::string& key, const std::string& value);
    // Ours: one line per unknown section, and per unknown key of a known section, of the file
    // last loaded ("settings file 'x': unknown key [gateway] logLevel"), for the log.
    const std::vector<std::string>& warnings() const { return _warnings; }

private:
    std::map<std::string, std::map<std::string, std::string>> _values;
    std::vector<std::string> _warnings;
};

extern const char* const kEmbeddedSettings;

// The text with the lines of every "[rule NAME]" section blanked (line numbers kept), for the
// INI reader of the other sections: a rule line may be longer than that reader takes.
std::string withoutRuleSections(const std::string& text);

}  // namespace gw
