/*
 * Reads one KEY = value string from a plain-text resource file chosen by directory, group and
 * locale, and holds the process-wide directory and locale the bundles use. Each lookup opens and
 * scans the file again; the first line with the key wins.
 */
#include "ResourceFile.h"

#include <fstream>

namespace KOLM {
namespace {

// A relative path, so it resolves against the working directory until setResourceDirectory changes
// it.
std::string g_directory = "resources";
std::string g_locale;

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    // Example: "  a b \r" becomes "a b"; a line of blanks only becomes empty.
    return s.substr(b, e - b + 1);
}

std::string unescape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // "\n" and "\t" become a newline and a tab; any other escaped character stands for itself
        // ("\=" gives "="). A lone trailing backslash is kept.
        if (s[i] == '\\' && i + 1 < s.size()) {
            char c = s[++i];
            out.push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c);
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

bool fileHasPathSeparators(const std::string& part) {
    // Any ".." is refused, names such as "a..b" included.
    return part.find('/') != std::string::npos || part.find("..") != std::string::npos;
}

}  // namespace

bool readResourceString(const std::string& dir, const std::string& group, const std::string& locale,
                        const std::string& key, std::string& out) {
    // Group and locale come from settings; they must never leave the resource directory.
    if (group.empty() || fileHasPathSeparators(group) || fileHasPathSeparators(locale)) return false;
    // Example: dir "resources", group "mail", locale "de" gives "resources/mail.de.res"; with no
    // locale, "resources/mail.res".
    std::string path = dir + "/" + group + (locale.empty() ? "" : "." + locale) + ".res";
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        // Keys compare exactly and case-sensitively; lines without '=' were already skipped.
        if (trim(t.substr(0, eq)) != key) continue;
        out = unescape(trim(t.substr(eq + 1)));
        return true;
    }
    return false;
}

void setResourceDirectory(const std::string& dir) { g_directory = dir; }
const std::string& resourceDirectory() { return g_directory; }
void setResourceLocale(const std::string& locale) { g_locale = locale; }
const std::string& resourceLocale() { return g_locale; }

}  // namespace KOLM
