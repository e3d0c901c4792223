#!/usr/bin/env bash
# The Node package as users install it: packed by scripts/node-pack.sh and
# installed from the tarball into a fresh directory, and installed from the
# checkout's node/ directory; each loads rowpack into better-sqlite3 and
# node-sqlite3 there (node_package_check.js). ROWPACK_EXTENSION names the
# built library. The client modules are the pinned ones of .deps/node-stacks,
# on the module path: installed from their directories, npm would build them
# again in place.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
"$root/tests/clients/run_node_client.sh" --install-only
modules=$(realpath "$root/.deps/node-stacks/node_modules")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$root/scripts/node-pack.sh" "$tmp" >/dev/null
version=$(cd "$root/node" && node -p 'require("./package.json").version')
[[ -f $root/VERSION ]] && version=$(tr -d '[:space:]' <"$root/VERSION")
tarball="$tmp/rowpack-$version.tgz"
[[ -f $tarball ]] || { echo "no $tarball after packing: $(ls "$tmp")" >&2; exit 1; }

install() { # directory, what to install
  mkdir -p "$1"
  echo '{"private": true}' >"$1/package.json"
  (cd "$1" && npm install --offline --ignore-scripts --no-audit --no-fund --silent "$2")
  cp "$root/tests/clients/node_package_check.js" "$1/"
}

# From the tarball: the library is the one packed beside index.js, with no
# checkout or environment to fall back on.
install "$tmp/from-tarball" "$tarball"
for client in better-sqlite3 sqlite3; do
  (cd "$tmp/from-tarball" && NODE_PATH="$modules" env -u ROWPACK_EXTENSION -u ROWPACK_BUILD_DIR \
    node node_package_check.js $client "$tmp/from-tarball/node_modules/rowpack/librowpack.so" \
    "$version")
done

# From the checkout's directory (npm links it): the library of the build.
install "$tmp/from-directory" "$root/node"
build_dir=$(dirname "$ROWPACK_EXTENSION")
for client in better-sqlite3 sqlite3; do
  (cd "$tmp/from-directory" && NODE_PATH="$modules" ROWPACK_BUILD_DIR="$build_dir" \
    env -u ROWPACK_EXTENSION node node_package_check.js $client "$ROWPACK_EXTENSION" "$version")
done
echo "the packed and the directory package load into better-sqlite3 and node-sqlite3"
