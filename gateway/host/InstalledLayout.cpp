#include "InstalledLayout.h"

#include <sys/stat.h>

// Set by the build from the install prefix; a build without them behaves as a source tree.
#ifndef FA_INSTALLED_EXECUTABLE
#define FA_INSTALLED_EXECUTABLE ""
#endif
#ifndef FA_INSTALLED_SETTINGS
#define FA_INSTALLED_SETTINGS ""
#endif

namespace gw {

std::string defaultSettingsPathFor(const std::string& executable, const std::string& installedExecutable,
                                   const std::string& installedSettings) {
    if (executable.empty() || installedExecutable.empty()) return std::string();
    struct stat running {};
    struct stat installed {};
    if (::stat(executable.c_str(), &running) != 0 || ::stat(installedExecutable.c_str(), &installed) != 0) {
        return std::string();
    }
    bool same = running.st_dev == installed.st_dev && running.st_ino == installed.st_ino;
    return same ? installedSettings : std::string();
}

std::string defaultSettingsPath() {
    // /proc/self/exe names the running file itself, whatever PATH or symlink started it.
    return defaultSettingsPathFor("/proc/self/exe", FA_INSTALLED_EXECUTABLE, FA_INSTALLED_SETTINGS);
}

}  // namespace gw
