#pragma once
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string>

// Parses a command's arguments. False when the command must end at once, with `status` set:
// 0 after --help, 2 after a one-line reason on stderr ("filteraction COMMAND: reason").
inline bool parseArguments(CLI::App& app, int argc, char** argv, const char* command, int& status) {
    try {
        app.parse(argc, argv);
        return true;
    } catch (const CLI::CallForHelp& e) {
        status = app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        status = app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        std::fprintf(stderr, "filteraction %s: %s\n", command, what.empty() ? "bad arguments" : what.c_str());
        status = 2;
    }
    return false;
}
