#!/usr/bin/env bash
# Opens the project's sqlite3 shell on a database with rowpack loaded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ROWPACK_BUILD_DIR:-$root/build}

"$root/scripts/build.sh" >&2
db=${1:-$(mktemp -d)/rowpack.db}
echo "database: $db" >&2
exec "$root/.deps/sqlite/bin/sqlite3" -cmd ".load $build_dir/librowpack" "$db"
