#!/usr/bin/env bash
# Runs one fuzz campaign of a target and folds what it found into the kept corpus.
#
#   fuzz/campaign.sh BUILD_DIR TARGET SECONDS [MAX_LEN]
#
# BUILD_DIR is a FUZZ=ON build (see README.md). The target starts from its kept corpus
# (fuzz/corpus/TARGET), its seeds and regressions and, for targets that read mail, the MIME
# fixtures of tests/data/mime and the shared real-mail corpus, which are only read. New inputs
# go to BUILD_DIR/fuzz-work/TARGET/new, findings (crash-*, leak-*, timeout-*) to
# BUILD_DIR/fuzz-work/TARGET/artifacts. Afterwards the kept corpus is rebuilt with -merge=1 from
# itself and the new inputs, leaving out any input that still carries a piece of the shared
# corpus (fuzz/own-inputs.py): only inputs the fuzzer made are kept in the project.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
target=$2
seconds=$3
max_len=${4:-16384}
bin=$build/fuzz/$target
work=$build/fuzz-work/$target
shared=$root/../shared/corpus/mime-samples
kept=$root/fuzz/corpus/$target

[ -x "$bin" ] || { echo "campaign: no fuzz target $bin" >&2; exit 2; }
mkdir -p "$work/new" "$work/artifacts" "$kept"
inputs=("$kept")
for d in "$root/fuzz/seeds/$target" "$root/fuzz/regressions/$target"; do
  [ -d "$d" ] && inputs+=("$d")
done
case $target in
  fuzz_mime_parse|fuzz_scan|fuzz_stamp)
    inputs+=("$root/tests/data/mime")
    [ -d "$shared" ] && inputs+=("$shared")
    ;;
esac

export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
set +e
"$bin" "$work/new" "${inputs[@]}" -max_total_time="$seconds" -rss_limit_mb=4096 -timeout=10 \
  -max_len="$max_len" -artifact_prefix="$work/artifacts/" -print_final_stats=1 >"$work/run.log" 2>&1
status=$?
set -e
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::|^(==[0-9]+==)?ERROR|SUMMARY|Test unit written' "$work/run.log" || true
echo "campaign: $target exited with $status"

python3 "$root/fuzz/own-inputs.py" "$shared" "$work/new"
rm -rf "$work/merged"
mkdir -p "$work/merged"
"$bin" -merge=1 -rss_limit_mb=4096 -timeout=10 "$work/merged" "$kept" "$work/new" >"$work/merge.log" 2>&1
rm -rf "$kept"
mv "$work/merged" "$kept"
echo "campaign: kept corpus $(ls "$kept" | wc -l) files, $(du -sk --apparent-size "$kept" | cut -f1) KiB"
exit "$status"
