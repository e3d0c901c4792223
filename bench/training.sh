#!/usr/bin/env bash
# Time and peak memory of training one dictionary for a whole large column,
# before (all samples, inline) and with the largest dictionary sizes given;
# writes bench/results/training.md (see bench/training.py).
#
#   bench/training.sh [--size-mb 600] [--max-dict-sizes 262144,1048576,4194304]
#
# Builds into $ROWPACK_BUILD_DIR (default build/) unless ROWPACK_NO_BUILD is
# set. Not part of the test suite.
exec "$(dirname "$0")/run_python.sh" training.py "$@"
