#!/usr/bin/env bash
# Installs better-sqlite3 12 and knex 3 once into .deps/node (better-sqlite3
# builds its native part from source here), then runs a client script of this
# directory (node_client.js unless named) with the project's package
# (node/rowpack) on the module path. --install-only stops after the install,
# so that the test command can do it in the open, before ctest hides output.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix="$root/.deps/node"
if [[ ! -d "$prefix/node_modules/better-sqlite3/build/Release" ||
      ! -f "$prefix/node_modules/knex/package.json" ]]; then
  source "$root/scripts/announce.sh"
  # Measured: 3½ min, mostly compiling SQLite on one core.
  announce "installing better-sqlite3 and knex into .deps/node for the Node client tests, once (better-sqlite3 compiles its own SQLite)" 210
  mkdir -p "$prefix"
  [[ -f "$prefix/package.json" ]] || echo '{"private": true}' > "$prefix/package.json"
  # The compiler prints nothing for minutes at a time: the ticker shows it works.
  with_ticker "building better-sqlite3" npm install --prefix "$prefix" --no-audit --no-fund \
    --foreground-scripts better-sqlite3@12 knex@3 >&2
fi
[[ ${1:-} == --install-only ]] && exit 0
NODE_PATH="$root/node:$prefix/node_modules" exec node "$root/tests/clients/${1:-node_client.js}"
