#!/usr/bin/env bash
# All reliability checks at full size, with a summary of the figures:
#   1. crash safety (SIGKILL during enabling and maintenance, rollback
#      journal and WAL) and hostile input through SQL, on the normal build;
#   2. scripts/sanitize.sh: the whole suite under ASan+UBSan, the
#      concurrency test under TSan;
#   3. scripts/fuzz.sh: each libFuzzer target for a bounded time.
# Takes about half an hour on two cores. ctest runs bounded versions of 1.
#
#   ROWPACK_KILL_POINTS          kills per crash-safety case (default 60)
#   ROWPACK_CRASH_SEED           seed of the kill delays (default 20240601)
#   ROWPACK_CONCURRENCY_SECONDS  length of the TSan run (default 25)
#   ROWPACK_FUZZ_SECONDS         run time per fuzz target (default 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ROWPACK_BUILD_DIR:-$root/build}
logs="$build_dir/reliability-logs"

"$root/scripts/build.sh"
mkdir -p "$logs"

echo "== crash safety and hostile input (${ROWPACK_KILL_POINTS:-60} kill points per case)"
ROWPACK_LOG=warn ROWPACK_KILL_POINTS=${ROWPACK_KILL_POINTS:-60} \
  "$build_dir/tests/reliability/rowpack_reliability_tests" 2>"$logs/reliability.err" \
  | tee "$logs/reliability.out"

echo "== sanitizers"
"$root/scripts/sanitize.sh" 2>&1 | tee "$logs/sanitize.out"

echo "== fuzzing"
fuzz_status=0
"$root/scripts/fuzz.sh" 2>&1 | tee "$logs/fuzz.out" || fuzz_status=$?

echo
echo "== reliability summary"
grep -hE '^(crash-safety|bad-input|too-big)' "$logs/reliability.out"
grep -hE '^concurrency:' "$logs/sanitize.out"
grep -q '^== sanitizer runs clean' "$logs/sanitize.out" && echo "sanitizers: ASan+UBSan suite and TSan concurrency run clean"
sed -n '/^== fuzzing summary/,$p' "$logs/fuzz.out"
awk '/^crash-safety/ { for (i = 1; i <= NF; ++i) if ($i == "lost") lost += $(i-1) }
     END { print "values lost in crash safety: " lost + 0 }' "$logs/reliability.out"
exit $fuzz_status
