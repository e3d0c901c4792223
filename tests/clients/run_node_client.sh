#!/usr/bin/env bash
# Installs better-sqlite3 12 once into .deps/node (it builds its native part
# from source here), then runs the client scenario with the project's package
# (node/rowpack) on the module path. --install-only stops after the install,
# so that the test command can do it in the open, before ctest hides output.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
prefix="$root/.deps/node"
if [[ ! -d "$prefix/node_modules/better-sqlite3/build/Release" ]]; then
  echo "installing better-sqlite3 for the Node client test (it compiles for a few minutes)" >&2
  mkdir -p "$prefix"
  [[ -f "$prefix/package.json" ]] || echo '{"private": true}' > "$prefix/package.json"
  npm install --prefix "$prefix" --no-audit --no-fund --foreground-scripts better-sqlite3@12 >&2
fi
[[ ${1:-} == --install-only ]] && exit 0
NODE_PATH="$root/node:$prefix/node_modules" exec node "$root/tests/clients/node_client.js"
