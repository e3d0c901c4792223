#!/usr/bin/env bash
# The ratio benchmark: every figure of the performance table (reads through
# the view, maintenance against a raw libzstd loop, groups, threads, inserts)
# as a ratio against its baseline in the same run. Writes
# bench/results/ratios.md and ratios.json.
#
#   bench/ratios.sh [--size-mb 60] [--rounds 3] [--repeats 3] [--point-reads 20000]
#                   [--only scan,point,maint3,groups,threads,insert]
#                   [--extension PATH_WITHOUT_.so] [--out DIR]
#
# A quick run, in a couple of minutes: bench/ratios.sh --size-mb 5 --rounds 2
#
# Builds into $ROWPACK_BUILD_DIR (default build/). Not part of the test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ROWPACK_BUILD_DIR:-$root/build}

if [[ -z ${ROWPACK_NO_BUILD:-} ]]; then
  ROWPACK_BUILD_DIR="$build_dir" "$root/scripts/build.sh" >&2
fi

export LD_LIBRARY_PATH="$root/.deps/sqlite/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export ROWPACK_LOG=error PYTHONDONTWRITEBYTECODE=1
exec /usr/bin/python3 "$root/bench/ratios.py" --build-dir "$build_dir" "$@"
