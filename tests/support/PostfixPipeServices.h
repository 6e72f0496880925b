#pragma once
// The content-filter services of examples/postfix/master.cf (the pipe transport and the
// re-injection listener) for a private Postfix: the example's lines without its comments, with
// the command, the settings file, the user and the listener's port replaced. Tests and the
// benchmark run what the example ships, not a copy of it.
#include <fstream>
#include <sstream>
#include <string>

namespace postfixtest {

inline std::string pipeFilterServices(const std::string& binary, const std::string& settings, const std::string& user,
                                      unsigned reinjectPort) {
    std::ifstream in(FA_TEST_DATA "/../../examples/postfix/master.cf");
    std::stringstream example;
    example << in.rdbuf();
    std::string out;
    std::istringstream lines(example.str());
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') out += line + "\n";
    }
    auto replaceAll = [&out](const std::string& from, const std::string& to) {
        for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
            out.replace(at, from.size(), to);
        }
    };
    replaceAll("/usr/bin/filteraction", binary);
    replaceAll("/etc/filteraction/gateway.ini", settings);
    replaceAll("user=filteraction", "user=" + user);
    replaceAll("127.0.0.1:10026", "127.0.0.1:" + std::to_string(reinjectPort));
    return out;
}

}  // namespace postfixtest
