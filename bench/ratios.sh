#!/usr/bin/env bash
# The ratio benchmark: every figure of the performance table (reads through
# the view, maintenance against a raw libzstd loop, groups, threads, inserts)
# as a ratio against its baseline in the same run. Writes
# bench/results/ratios.md and ratios.json.
#
#   bench/ratios.sh [--size-mb 60] [--rounds 3] [--repeats 3] [--point-reads 20000]
#                   [--only scan,point,maint3,groups,threads,insert,reports,dictsize,drift]
#                   [--drift-rows 40000]
#                   [--extension PATH_WITHOUT_.so] [--out DIR]
#
# A quick run, in a couple of minutes: bench/ratios.sh --size-mb 5 --rounds 2
#
# Builds into $ROWPACK_BUILD_DIR (default build/) unless ROWPACK_NO_BUILD is
# set. Not part of the test suite.
exec "$(dirname "$0")/run_python.sh" ratios.py "$@"
