#!/usr/bin/env bash
# scripts/shell.sh on a database with a compressed table, as a user opens it:
# the very first query reads through the view, which the shell refuses unless
# the script turned trusted_schema on. ROWPACK_BUILD_DIR holds the extension,
# ROWPACK_HOST_SQLITE the SQLite it runs on.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
db="$tmp/docs.db"
export ROWPACK_SQLITE_PREFIX=${ROWPACK_HOST_SQLITE:-$root/.deps/sqlite}

"$ROWPACK_SQLITE_PREFIX/bin/sqlite3" -bail "$db" >/dev/null <<SQL
.load $ROWPACK_BUILD_DIR/librowpack
create table docs(id integer primary key, body text);
insert into docs select value, printf('entry %d: ', value) || replace(hex(zeroblob(200)), '0', 'ab')
  from generate_series(1, 50);
create table plain as select * from docs;
select zstd_enable_transparent('{"table": "docs", "column": "body", "compression_level": 3,
  "dict_chooser": "''[nodict]''"}');
select zstd_incremental_maintenance(null, 1);
SQL

query="select (select count(*) from _docs_zstd where _body_dict = -1),
  (select count(*) from docs join plain using (id) where docs.body is plain.body)"
if ! got=$(ROWPACK_NO_BUILD=1 "$root/scripts/shell.sh" "$db" "$query" 2>"$tmp/err"); then
  echo "scripts/shell.sh failed:" >&2
  cat "$tmp/err" >&2
  exit 1
fi
want="50|50"
if [[ "$got" != "$want" ]]; then
  echo "expected '$want' (rows compressed, rows reading back as stored), got '$got'" >&2
  cat "$tmp/err" >&2
  exit 1
fi
echo "shell client: ok"
