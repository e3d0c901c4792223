#!/usr/bin/env bash
# Dictionaries across drift: kept for ever, retrained, trickled in, and with
# recompression, against one trained on the second half alone; writes
# bench/results/drift.md (see bench/drift.py).
#
#   bench/drift.sh [--rows 40000] [--level 19]
#
# Builds into $ROWPACK_BUILD_DIR (default build/) unless ROWPACK_NO_BUILD is
# set. Not part of the test suite.
exec "$(dirname "$0")/run_python.sh" drift.py "$@"
