#!/usr/bin/env bash
# The comparison benchmark: plain table, per-row zlib, rowpack with and without
# dictionaries at levels 3 and 19, and the whole file through zstd, on one
# corpus. Writes bench/results/compare.md, compare.json and compare.png.
#
#   bench/compare.sh [--size-mb 25] [--repeats 5] [--point-reads 50000]
#                    [--dict-section-bytes 1e6] [--clock cpu|real] [--out DIR]
#
# Builds into $ROWPACK_BUILD_DIR (default build/) unless ROWPACK_NO_BUILD is
# set. Not part of the test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# gnuplot draws the chart; only this benchmark needs it.
source "$root/scripts/apt-packages.sh"
install_packages gnuplot-nox

exec "$root/bench/run_python.sh" compare.py "$@"
