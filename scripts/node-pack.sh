#!/usr/bin/env bash
# Packs the Node package (node/) with the built library in it, as
# rowpack-VERSION.tgz in the directory given (the current one if none).
# The library is the build's (ROWPACK_EXTENSION, else librowpack.so in
# ROWPACK_BUILD_DIR, else build/), stripped; the version is the root VERSION
# file's when there is one. The checkout's node/ is left as it is: the package
# is put together in a directory of its own.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=$(realpath "${1:-.}")
library=${ROWPACK_EXTENSION:-${ROWPACK_BUILD_DIR:-$root/build}/librowpack.so}
if [[ ! -f $library ]]; then
  echo "error: no built library at $library; run scripts/build.sh or set ROWPACK_EXTENSION" >&2
  exit 1
fi
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$root"/node/package.json "$root"/node/*.js "$stage/"
# Debug information is most of the build's library and of no use to those
# who install the package.
strip --strip-unneeded -o "$stage/librowpack.so" "$library"
if [[ -f $root/VERSION ]]; then
  (cd "$stage" && npm pkg set version="$(tr -d '[:space:]' <"$root/VERSION")")
fi
(cd "$stage" && npm pack --silent --pack-destination "$dest")
