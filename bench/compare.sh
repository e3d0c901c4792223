#!/usr/bin/env bash
# The comparison benchmark: plain table, per-row zlib, rowpack with and without
# dictionaries at levels 3 and 19, and the whole file through zstd, on one
# corpus. Writes bench/results/compare.md, compare.json and compare.png.
#
#   bench/compare.sh [--size-mb 25] [--repeats 5] [--point-reads 50000]
#                    [--dict-section-bytes 1e6] [--clock cpu|real] [--out DIR]
#
# Builds into $ROWPACK_BUILD_DIR (default build/). Not part of the test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ROWPACK_BUILD_DIR:-$root/build}

# gnuplot draws the chart; only this benchmark needs it.
source "$root/scripts/apt-packages.sh"
install_packages gnuplot-nox

ROWPACK_BUILD_DIR="$build_dir" "$root/scripts/build.sh" >&2

# Debian's python3 drives the project's sqlite3 shell and SQLite library.
export LD_LIBRARY_PATH="$root/.deps/sqlite/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export ROWPACK_LOG=error PYTHONDONTWRITEBYTECODE=1
exec /usr/bin/python3 "$root/bench/compare.py" --build-dir "$build_dir" "$@"
