#!/usr/bin/env bash
# The example rule: stamp the demo footer into every sample message. Runs on the built-in
# settings (no --config); processed messages and their JSON reports land in var/out.
set -euo pipefail
bin=${1:-filteraction}
cd "$(dirname "$0")/.."
rm -rf var/out
actions=(--action virusclean)
# The stamp lives in the demo store (examples/seed-store.sh); without it the rule only cleans.
stamp=$("$bin" admin list stamp 2>/dev/null | awk -F '\t' '$2 == "Footer" { print $1; exit }' || true)
if [ -n "${stamp:-}" ]; then
  actions+=(--action "stamp:1-$stamp")
fi
set +e
"$bin" scan "${actions[@]}" --rule-id 7 --out var/out examples/messages/*.eml
status=$?
set -e
echo "filteraction scan exited with $status; processed messages and reports are in var/out:"
ls -1 var/out
exit $status
