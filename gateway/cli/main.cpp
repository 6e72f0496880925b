/*
 * Dispatches the first argument to its sub-command function, passing the arguments from the
 * command name on, and returns that function's status. A missing or unknown command prints the
 * usage and gives 2, while --help or -h prints it and gives 0.
 */
#include <cstdio>
#include <cstring>

#include "Commands.h"

namespace {

void usage() {
    std::fprintf(stderr,
                 "usage: filteraction scan|admin|setting|tokens|queue ...\n"
                 "       filteraction <command> --help for the options of a command\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    const char* command = argv[1];
    // Each command parses its own arguments, starting with its name.
    if (std::strcmp(command, "scan") == 0) return runScanCommand(argc - 1, argv + 1);
    if (std::strcmp(command, "admin") == 0) return runAdminCommand(argc - 1, argv + 1);
    if (std::strcmp(command, "setting") == 0) return runSettingCommand(argc - 1, argv + 1);
    if (std::strcmp(command, "tokens") == 0) return runTokensCommand(argc - 1, argv + 1);
    if (std::strcmp(command, "queue") == 0) return runQueueCommand(argc - 1, argv + 1);
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
        usage();
        return 0;
    }
    std::fprintf(stderr, "filteraction: unknown command '%s'\n", command);
    usage();
    return 2;
}
