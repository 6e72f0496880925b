#include <CLI/CLI.hpp>

#include <cstdio>

#include "ActionUtils.h"
#include "Commands.h"

// Lists the tokens that notification texts, stamps and subject tags may use, one per line, in
// the order of the library's token table.
int runTokensCommand(int argc, char** argv) {
    CLI::App app{"List the tokens usable in notification texts, stamps and subject tags", "filteraction tokens"};
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "filteraction tokens: %s\n", e.what());
        return 2;
    }
    for (const ActionUtils::_tag_tok_str* t = ActionUtils::getTokenNames(); t->name[0] != '\0'; ++t) {
        std::printf("%s\n", t->name);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
