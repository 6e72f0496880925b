#include <CLI/CLI.hpp>

#include <cstdio>

#include "ActionUtils.h"
#include "Commands.h"
#include "ParseArguments.h"

// Lists the tokens that notification texts, stamps and subject tags may use, one per line, in
// the order of the library's token table.
int runTokensCommand(int argc, char** argv) {
    CLI::App app{"List the tokens usable in notification texts, stamps and subject tags", "filteraction tokens"};
    int status = 0;
    if (!parseArguments(app, argc, argv, "tokens", status)) return status;
    for (const ActionUtils::_tag_tok_str* t = ActionUtils::getTokenNames(); t->name[0] != '\0'; ++t) {
        std::printf("%s\n", t->name);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
