#!/usr/bin/env bash
# The main job. No arguments: build a sample database from the apt package
# index, compress it with rowpack, verify it and show the figures.
# With arguments: rowpack compress DB TABLE COLUMN [options] on your database.
# Builds only what it runs: the extension and the rowpack command.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
ROWPACK_BUILD_TARGETS="rowpack rowpack_cli" "$root/scripts/build.sh" >&2
# Debian's python3, running against the project's SQLite (the extension
# needs 3.49.1 or later; Debian's own is older).
export LD_LIBRARY_PATH="$root/.deps/sqlite/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
export ROWPACK_LOG=${ROWPACK_LOG:-error}
exec /usr/bin/python3 "$root/scripts/demo.py" "$@"
