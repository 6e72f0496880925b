#include "msgu.h"

#include <strings.h>

// Null sorts before any string, and the same pointer (two nulls included) compares equal.
int platform_icasencmp(const char* a, const char* b, unsigned n) {
    if (a == b) return 0;
    if (!a) return -1;
    if (!b) return 1;
    return strncasecmp(a, b, n);
}
