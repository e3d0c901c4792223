#!/usr/bin/env bash
# `cmake --install --strip` into a fresh prefix, then the installed files used
# as a user uses them, with nothing from the build tree: the Python module and
# the Node package find the installed library beside themselves, and the
# shell loads it. Python's own SQLite is too old on Debian 12; the command's
# copy of the project's SQLite, installed in <libdir>/rowpack, stands in.
#
#   install_client.sh CMAKE BUILD_DIR LIBDIR   (LIBDIR relative to the prefix)
set -euo pipefail
cmake=$1 build_dir=$2 libdir=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"
unset ROWPACK_EXTENSION ROWPACK_BUILD_DIR LD_LIBRARY_PATH PYTHONPATH NODE_PATH

"$cmake" --install "$build_dir" --prefix "$prefix" --strip >/dev/null
lib="$prefix/$libdir"
failures=0
expect() { # what, expected, got
  if [[ "$2" != "$3" ]]; then
    printf '%s\n  expected: %s\n  got:      %s\n' "$1" "$2" "$3" >&2
    failures=$((failures + 1))
  fi
}

if readelf -S "$lib/librowpack.so" | grep -qE '\.debug_info|\.symtab'; then
  expect "the installed library is stripped" "no .debug_info, no .symtab" \
    "$(readelf -S "$lib/librowpack.so" | grep -oE '\.debug_info|\.symtab' | tr '\n' ' ')"
fi

roundtrip="select zstd_decompress(zstd_compress('x'), 1)"
# Debian's Python runs an SQLite too old for rowpack: the advice names the
# installed copy of the project's.
expect "python's advice" "LD_LIBRARY_PATH=$lib/rowpack python3 ..." "$(
  PYTHONPATH="$lib/rowpack/python" /usr/bin/python3 -c "
import sqlite3, rowpack
try:
    rowpack.load(sqlite3.connect(':memory:'))
except rowpack.SQLiteVersionError as error:
    print(str(error).splitlines()[-1].strip())" 2>&1)"
expect "python" "$lib/rowpack/python/rowpack/librowpack.so x" "$(
  LD_LIBRARY_PATH="$lib/rowpack" PYTHONPATH="$lib/rowpack/python" /usr/bin/python3 -c "
import sqlite3, rowpack
db = sqlite3.connect(':memory:')
rowpack.load(db)
print(rowpack.loadable_path(), db.execute(\"$roundtrip\").fetchone()[0])" 2>&1)"

"$root/tests/clients/run_node_client.sh" --install-only
expect "node" "$lib/rowpack/node/rowpack/librowpack.so x" "$(
  NODE_PATH="$(realpath -m "$root/.deps/node-stacks")/node_modules" node -e "
const Database = require('better-sqlite3');
const rowpack = require('$lib/rowpack/node/rowpack');
const db = new Database(':memory:');
rowpack.load(db);
console.log(rowpack.getLoadablePath(), db.prepare(\"$roundtrip\").pluck().get());" 2>&1)"

expect "shell" "x" "$(ROWPACK_LOG=warn "$ROWPACK_HOST_SQLITE/bin/sqlite3" :memory: \
  ".load $lib/librowpack" "$roundtrip" 2>&1)"

((failures == 0)) || exit 1
echo "installed files: ok"
