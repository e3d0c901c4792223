#!/usr/bin/env bash
# Time and peak memory of training one dictionary for a whole large column,
# before (all samples, inline) and with the largest dictionary sizes given;
# writes bench/results/training.md (see bench/training.py).
#
#   bench/training.sh [--size-mb 600] [--max-dict-sizes 262144,1048576,4194304]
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
exec /usr/bin/python3 "$root/bench/training.py" --build-dir "$build_dir" "$@"
