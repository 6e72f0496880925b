#pragma once
// Where a command finds its settings when it is given no --config. An installed `filteraction`
// (the very file the package put in its bin directory) reads the installed settings file, whose
// paths name the system's places (/var/lib, /var/spool, /usr/share); any other copy, such as the
// one in a build tree, keeps the built-in settings, relative to the working directory.
#include <string>

namespace gw {

// The installed settings file when this process runs the installed executable, else "" (the
// built-in settings). The file itself is not checked here: a missing one is reported by the
// settings reader like any other, so an installed gateway never runs on settings it did not ask for.
std::string defaultSettingsPath();

// Ours: the same decision for a given executable, so tests need no installation. Two paths are
// the same executable when they name the same file (device and inode), however they are spelled.
std::string defaultSettingsPathFor(const std::string& executable, const std::string& installedExecutable,
                                   const std::string& installedSettings);

}  // namespace gw
