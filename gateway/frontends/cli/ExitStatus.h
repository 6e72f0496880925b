#pragma once
// The exit statuses every `filteraction` command answers with, and the one form of a usage error:
// scripts and MTAs (pipe(8) reads 75 as "keep it queued") depend on both.
#include <cstdio>
#include <string>

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;    // an action or an operation failed; what happened is reported
constexpr int kExitUsage = 2;     // bad usage or unreadable input: nothing was done
constexpr int kExitTempFail = 75; // sysexits.h EX_TEMPFAIL: a failure that may pass; try again later

// "filteraction COMMAND: reason" on stderr; the usage status.
inline int usageError(const char* command, const std::string& reason) {
    std::fprintf(stderr, "filteraction %s: %s\n", command, reason.c_str());
    return kExitUsage;
}
