#!/usr/bin/env bash
# The command compressing a large column beside an application that writes
# every 20 ms with a 5 s busy timeout: its failures and longest wait;
# writes bench/results/beside_writer.md (see bench/beside_writer.py).
#
#   bench/beside_writer.sh [--size-mb 600] [--journal delete|wal] [--time-limit 0.2]
#
# Builds into $ROWPACK_BUILD_DIR (default build/) unless ROWPACK_NO_BUILD is
# set. Not part of the test suite.
exec "$(dirname "$0")/run_python.sh" beside_writer.py "$@"
