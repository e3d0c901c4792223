#!/usr/bin/env bash
# Installs the Node modules of node_env/package.json, each pinned, once into
# .deps/node-stacks (again when that file changes), then runs a client script
# of this directory (node_client.js unless named) with the project's package
# (node/) on the module path as `rowpack`. better-sqlite3 compiles its native
# part here (a few minutes); node-sqlite3 (`sqlite3`, which Sequelize uses)
# is built against the project's SQLite, since the one it bundles may be older
# than rowpack accepts. --install-only stops after the install, so that the
# test command can do it in the open, before ctest hides output.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# The real paths: worktrees share .deps through a link, and node-sqlite3 keeps
# the path of the SQLite it was built against.
prefix=$(realpath -m "$root/.deps/node-stacks")
manifest="$root/tests/clients/node_env/package.json"
sqlite=$(realpath "$root/.deps/sqlite")
stamp=$( (cat "$manifest"; echo "$sqlite") | sha256sum | cut -d' ' -f1)
if [[ ! -f "$prefix/.manifest-sha256" || $(cat "$prefix/.manifest-sha256") != "$stamp" ]]; then
  source "$root/scripts/announce.sh"
  # Measured: 3½ min for better-sqlite3 alone, mostly compiling SQLite on one
  # core; node-sqlite3 is compiled too.
  announce "installing the pinned Node client modules into .deps/node-stacks, once (better-sqlite3 and sqlite3 compile)" 420
  rm -rf "$prefix"
  mkdir -p "$prefix"
  cp "$manifest" "$prefix/package.json"
  # npm hands its npm_config_* variables to the packages' build as gyp
  # variables: `sqlite` points node-sqlite3 at an SQLite outside it. The
  # compilers print nothing for minutes at a time: the ticker shows it works.
  (cd "$prefix" && npm_config_build_from_source=true npm_config_sqlite="$sqlite" \
    with_ticker "building the Node client modules" npm install --no-audit --no-fund --no-save \
    --foreground-scripts >&2)
  echo "$stamp" >"$prefix/.manifest-sha256"
fi
[[ ${1:-} == --install-only ]] && exit 0
# node/ is the package's directory; a link named rowpack makes it requirable by
# its name, as after `npm install ./node`.
link_dir=$(mktemp -d)
trap 'rm -rf "$link_dir"' EXIT
ln -s "$root/node" "$link_dir/rowpack"
NODE_PATH="$link_dir:$prefix/node_modules" node "$root/tests/clients/${1:-node_client.js}"
