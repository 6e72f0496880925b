#!/usr/bin/env bash
# The example rule: stamp the footer, tag the subject, archive a copy; run on every sample message.
# Processed messages and their JSON reports land in var/out; the archive under var/archive.
set -euo pipefail
bin=${1:-filteraction}
cd "$(dirname "$0")/.."
rm -rf var/out
actions=(--action virusclean)
# Named-object actions need the demo store; without it the rule only cleans.
if [ -f var/filteraction.db ]; then
  stamp=$("$bin" admin --store var/filteraction.db list stamp --json 2>/dev/null | sed -n 's/.*"id": *\([0-9]*\).*/\1/p' | head -1 || true)
  archive=$("$bin" admin --store var/filteraction.db list archive --json 2>/dev/null | sed -n 's/.*"id": *\([0-9]*\).*/\1/p' | head -1 || true)
  [ -n "${stamp:-}" ] && actions+=(--action "stamp:1-$stamp")
  [ -n "${archive:-}" ] && actions+=(--action "archive:1-$archive")
fi
actions+=(--action "tagsubject:T[scanned] ")
set +e
"$bin" scan "${actions[@]}" --rule-id 7 --out var/out examples/messages/*.eml
status=$?
set -e
echo "filteraction scan exited with $status; processed messages and reports are in var/out:"
ls -1 var/out
exit $status
