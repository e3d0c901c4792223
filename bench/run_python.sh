#!/usr/bin/env bash
# What the benchmark scripts share: build (unless ROWPACK_NO_BUILD is set),
# then run the Python benchmark named first with the project's SQLite.
#
#   bench/run_python.sh SCRIPT.py [arguments...]
#
# Builds into $ROWPACK_BUILD_DIR (default build/). Not part of the test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ROWPACK_BUILD_DIR:-$root/build}
script=$1
shift

if [[ -z ${ROWPACK_NO_BUILD:-} ]]; then
  ROWPACK_BUILD_DIR="$build_dir" "$root/scripts/build.sh" >&2
fi

export LD_LIBRARY_PATH="$root/.deps/sqlite/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export ROWPACK_LOG=error PYTHONDONTWRITEBYTECODE=1
exec /usr/bin/python3 "$root/bench/$script" --build-dir "$build_dir" "$@"
