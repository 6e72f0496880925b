#!/bin/sh
# Each man page renders without a groff warning, as lintian's check renders it.
set -u
status=0
for page in "$@"; do
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
        echo "$page: groff warnings:"
        echo "$warnings"
        status=1
    fi
    if ! grep -q '^\.SH "\{0,1\}NAME' "$page"; then
        echo "$page: no NAME section"
        status=1
    fi
done
[ "$status" -eq 0 ] && echo "man pages render cleanly: $*"
exit "$status"
