#!/usr/bin/env bash
# The command compressing a large column beside an application that writes
# every 20 ms with a 5 s busy timeout: its failures and longest wait;
# writes bench/results/beside_writer.md (see bench/beside_writer.py).
#
#   bench/beside_writer.sh [--size-mb 600] [--journal delete|wal] [--time-limit 0.2]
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
exec /usr/bin/python3 "$root/bench/beside_writer.py" --build-dir "$build_dir" "$@"
