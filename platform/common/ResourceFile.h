#pragma once
#include <string>

namespace KOLM {

// Resource bundles are plain text files in the resource directory:
//   <dir>/<group>.<locale>.res   (the locale's strings)
//   <dir>/<group>.res            (the default, English strings)
// one "KEY = value" per line, "#" starts a comment line, "\n", "\t" and "\\" escape in
// values. A locale without its own file has no strings: callers fall back themselves.
bool readResourceString(const std::string& dir, const std::string& group, const std::string& locale,
                        const std::string& key, std::string& out);

void setResourceDirectory(const std::string& dir);
const std::string& resourceDirectory();
void setResourceLocale(const std::string& locale);
const std::string& resourceLocale();

}  // namespace KOLM
