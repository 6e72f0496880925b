/*
 * Reports on stderr that the admin command is not available and returns status 2.
 */
#include <cstdio>

#include "Commands.h"

int runAdminCommand(int, char**) {
    std::fprintf(stderr, "filteraction: this command is not available yet\n");
    return 2;
}
