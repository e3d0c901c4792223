#!/usr/bin/env bash
# The whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer
# (leak checking on), then the concurrency test under ThreadSanitizer.
# Builds into build-asan/ and build-tsan/ (CMakePresets.json). Fails on the
# first finding.
#
#   ROWPACK_CONCURRENCY_SECONDS   length of the ThreadSanitizer run (default 25)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/install-packages.sh"
# The whole suite runs: the client stacks and the dqlite cluster too.
"$root/scripts/install-test-packages.sh"
"$root/scripts/build-host-sqlite.sh"

asan_common="detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
ubsan_options="print_stacktrace=1:halt_on_error=1"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: build"
cmake --preset asan >/dev/null
cmake --build --preset asan

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: the test suite"
# The test programs are instrumented, so the extension they load finds the
# sanitizer runtimes in place. Excluded here (see the preset) are the tests
# whose host is a program of someone else's: the sqlite3 shell, python3 and
# node. They follow below.
ASAN_OPTIONS="detect_leaks=1:$asan_common" UBSAN_OPTIONS=$ubsan_options ctest --preset asan

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: foreign hosts"
# An uninstrumented host can only load the instrumented extension with the
# runtime preloaded. Leak checking is off for them: at exit these programs
# keep memory of their own that LeakSanitizer would report; the extension's
# own leaks are checked in-process by the run above.
libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
LD_PRELOAD="$libasan $libubsan" \
  ASAN_OPTIONS="detect_leaks=0:$asan_common" \
  UBSAN_OPTIONS=$ubsan_options \
  ctest --test-dir "$root/build-asan" --output-on-failure -j2 -R 'ProcessLogging|ProcessLogLine|^clients\.'

echo "== ThreadSanitizer: build"
cmake --preset tsan >/dev/null
cmake --build --preset tsan

echo "== ThreadSanitizer: concurrency test"
# halt_on_error: the first race fails the run.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  ROWPACK_LOG=warn ROWPACK_CONCURRENCY_SECONDS=${ROWPACK_CONCURRENCY_SECONDS:-25} \
  "$root/build-tsan/tests/reliability/rowpack_concurrency_test"

echo "== sanitizer runs clean"
