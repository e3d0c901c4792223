#!/usr/bin/env bash
# Installs what is missing, builds the host SQLite once, then the project.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ROWPACK_BUILD_DIR:-$root/build}

"$root/scripts/install-packages.sh"
"$root/scripts/build-host-sqlite.sh"
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=${ROWPACK_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build_dir" -j2
