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

source "$root/scripts/announce.sh"

"$root/scripts/install-packages.sh"
"$root/scripts/build-host-sqlite.sh"
# Measured CPU time of a first build: the library and the command 2 min,
# everything (tests, benchmarks) 8 min. Later builds redo what changed.
if [[ -f "$build_dir/build.ninja" ]]; then
  echo "building ${targets[*]:-everything} in ${build_dir#"$PWD"/} (what changed since the last build)" >&2
elif ((${#targets[@]} > 0)); then
  announce "configuring and building ${targets[*]} in ${build_dir#"$PWD"/}" 120 parallel
else
  announce "configuring and building everything (tests and benchmarks too) in ${build_dir#"$PWD"/}" 480 parallel
fi
if [[ -n ${ROWPACK_SQLITE_PREFIX:-} ]]; then
  set -- -DROWPACK_HOST_SQLITE="$(realpath -m "$ROWPACK_SQLITE_PREFIX")" "$@"
fi
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE="${ROWPACK_BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
# Every core: the build is the long part of a first run. Ninja numbers its
# steps, which is the progress shown.
cmake --build "$build_dir" -j"$(nproc)" ${targets[@]:+--target "${targets[@]}"}
