#!/usr/bin/env bash
# What a dictionary kept for ever costs when the data drifts: the second half
# of each corpus compressed with the first half's dictionary, against one of
# its own; writes bench/results/drift.md (see bench/drift.py).
#
#   bench/drift.sh [--rows 40000] [--level 19]
#
# Builds into $ROWPACK_BUILD_DIR (default build/) unless ROWPACK_NO_BUILD is
# set. Not part of the test suite.
exec "$(dirname "$0")/run_python.sh" drift.py "$@"
