#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/, clang 14, AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/, writes their seed corpora
# with the extension's own code, runs each target for a bounded time and
# reports executions and crashes. Exits non-zero when a target crashed;
# crashing inputs are left in build-fuzz/artifacts/.
#
#   ROWPACK_FUZZ_SECONDS   run time per target (default 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=${ROWPACK_FUZZ_SECONDS:-60}

"$root/scripts/install-packages.sh"
"$root/scripts/install-reliability-packages.sh"
"$root/scripts/build-host-sqlite.sh"

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j"$(nproc)"

rm -rf "$build/seeds"
"$build/make_corpus" "$build/seeds"
mkdir -p "$build/artifacts"

status=0
summary=()
for target in decompress config log_filter; do
  corpus="$build/corpus/$target"  # grows across runs
  mkdir -p "$corpus"
  log="$build/${target}.log"
  before=$(ls "$build/artifacts" | wc -l)
  echo "== ${target}_fuzzer for ${seconds} s"
  set +e
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/${target}_fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/${target}-" \
    "$corpus" "$build/seeds/$target" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  crashes=$(( $(ls "$build/artifacts" | wc -l) - before ))
  if ((rc != 0)); then
    status=1
    grep -E "ERROR|SUMMARY|runtime error" "$log" | head -5 || true
  fi
  summary+=("$(printf '%-12s executions %10s  crashes %d  (exit %d, log %s)' \
    "$target" "${execs:-?}" "$crashes" "$rc" "${log#$root/}")")
done

echo "== fuzzing summary (${seconds} s per target)"
printf '%s\n' "${summary[@]}"
exit $status
