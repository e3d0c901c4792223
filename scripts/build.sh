#!/usr/bin/env bash
# Installs what is missing, builds the host SQLite once, then the project.
# Arguments go to cmake's configure step. ROWPACK_BUILD_TARGETS narrows the
# build to the named targets (e.g. "rowpack rowpack_cli": the library and the
# command); without it everything is built, tests and benchmarks included.
# ROWPACK_SQLITE_PREFIX builds against another host SQLite than .deps/sqlite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ROWPACK_BUILD_DIR:-$root/build}
read -r -a targets <<<"${ROWPACK_BUILD_TARGETS:-}"

"$root/scripts/install-packages.sh"
"$root/scripts/build-host-sqlite.sh"
echo "configuring and building ${targets[*]:-everything} in ${build_dir#"$PWD"/}"
if [[ -n ${ROWPACK_SQLITE_PREFIX:-} ]]; then
  set -- -DROWPACK_HOST_SQLITE="$(realpath -m "$ROWPACK_SQLITE_PREFIX")" "$@"
fi
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${ROWPACK_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)" ${targets[@]:+--target "${targets[@]}"}
