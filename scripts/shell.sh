#!/usr/bin/env bash
# Opens the project's sqlite3 shell with rowpack loaded and trusted_schema on:
# reading a compressed table goes through a view that calls rowpack's
# functions, which the shell refuses while trusted_schema is off (its start-up
# setting). Arguments after DB go to sqlite3 (SQL to run, say).
#
#   scripts/shell.sh [DB [SQL...]]
#
# Builds the extension first; ROWPACK_NO_BUILD=1 takes the build as it is.
# ROWPACK_SQLITE_PREFIX names another host SQLite than .deps/sqlite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ROWPACK_BUILD_DIR:-$root/build}

if [[ ${ROWPACK_NO_BUILD:-0} != 1 ]]; then
  ROWPACK_BUILD_TARGETS=rowpack "$root/scripts/build.sh" >&2
fi
db=${1:-$(mktemp -d)/rowpack.db}
echo "database: $db" >&2
exec "${ROWPACK_SQLITE_PREFIX:-$root/.deps/sqlite}/bin/sqlite3" -cmd ".load $build_dir/librowpack" \
  -cmd "pragma trusted_schema=ON" "$db" "${@:2}"
