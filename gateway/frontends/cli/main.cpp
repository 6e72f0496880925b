#include <malloc.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Commands.h"

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "usage: filteraction scan|admin|setting|tokens|queue|milter ...\n"
                 "       filteraction help [COMMAND]   the options of a command (or: COMMAND --help)\n"
                 "       filteraction --version\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Each message allocates and frees a few buffers of its own size. With glibc's defaults the
    // freed top of the heap goes back to the kernel after every message and is faulted in again
    // for the next: a third of a batch's CPU time. Keep up to 32 MB of it; buffers from 4 MB up
    // are mapped on their own and returned at once, so a large message does not stay resident.
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    // GLib's slice allocator, which GMime allocates its objects from, keeps freed objects in
    // slabs of its own that malloc_trim cannot reach: a milter running for weeks would keep the
    // peak of its largest burst resident. With G_SLICE=always-malloc they come from malloc,
    // which the milter gives back after a large message. GLib reads the variable while it is
    // loaded, before main, so the milter starts itself once more with it set (a value the
    // administrator set is kept; if the restart fails, it runs as it is).
    if (argc >= 2 && std::strcmp(argv[1], "milter") == 0 && std::getenv("G_SLICE") == nullptr &&
        ::setenv("G_SLICE", "always-malloc", 1) == 0) {
        ::execv("/proc/self/exe", argv);
    }
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    // `filteraction help COMMAND` is `filteraction COMMAND --help`.
    char helpFlag[] = "--help";
    char* helpArgs[] = {argv[0], argc > 2 ? argv[2] : helpFlag, helpFlag, nullptr};
    if (std::strcmp(argv[1], "help") == 0) {
        argv = helpArgs;
        argc = 3;
    }
    const char* command = argv[1];
    // Each command parses its own arguments, starting with its name.
    if (std::strcmp(command, "scan") == 0) return runScanCommand(argc - 1, argv + 1);
    if (std::strcmp(command, "admin") == 0) return runAdminCommand(argc - 1, argv + 1);
    if (std::strcmp(command, "setting") == 0) return runSettingCommand(argc - 1, argv + 1);
    if (std::strcmp(command, "tokens") == 0) return runTokensCommand(argc - 1, argv + 1);
    if (std::strcmp(command, "queue") == 0) return runQueueCommand(argc - 1, argv + 1);
    if (std::strcmp(command, "milter") == 0) return runMilterCommand(argc - 1, argv + 1);
    if (std::strcmp(command, "--help") == 0 || std::strcmp(command, "-h") == 0) {
        usage(stdout);
        return 0;
    }
    if (std::strcmp(command, "--version") == 0) {
        std::printf("filteraction %s\n", FA_VERSION);
        return 0;
    }
    std::fprintf(stderr, "filteraction: unknown command '%s'\n", command);
    usage(stderr);
    return 2;
}
