#!/usr/bin/env bash
# Cross builds and tests, from the same CMake project as the native build:
#   armhf  Linux, 32-bit ARM, hard-float; tests run under qemu-arm
#   win64  Windows x86-64 (mingw-w64); tests run under wine
#
#   scripts/cross.sh [armhf|win64|all] [ctest options...]
#
# Installs what the targets need (Debian packages; for win64, zstd, fmt and
# RE2 built from Debian's own source packages and googletest from
# /usr/src/googletest), builds the pinned host SQLite for each target, builds
# the project into build-<target> and runs the whole suite there.
# Everything third-party goes under .deps/cross/. ROWPACK_CROSS_SETUP_ONLY=1
# stops after the set-up (packages, libraries, host SQLite).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cross="$root/.deps/cross"
jobs=${ROWPACK_CROSS_JOBS:-2}
build_type=${ROWPACK_BUILD_TYPE:-RelWithDebInfo}

targets=all
if [[ $# -gt 0 && "$1" != -* ]]; then
  targets=$1
  shift
fi
case "$targets" in
  armhf | win64) targets=("$targets") ;;
  all) targets=(armhf win64) ;;
  *)
    echo "usage: $0 [armhf|win64|all] [ctest options...]" >&2
    exit 2
    ;;
esac

source "$root/scripts/apt-packages.sh"

note() { printf '\n== %s\n' "$*"; }

declare -A timing
timed() {
  local label=$1 start=$SECONDS
  shift
  "$@"
  timing[$label]=$((SECONDS - start))
}

# --- Debian packages --------------------------------------------------------

install_armhf_packages() {
  # The :armhf packages must match the versions of the build machine's.
  local packages=(crossbuild-essential-armhf qemu-user
    libzstd-dev:armhf libfmt-dev:armhf libre2-dev:armhf libgtest-dev:armhf libgmock-dev:armhf)
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    as_root dpkg --add-architecture armhf
    package_sources_changed
  fi
  install_packages --no-install-recommends -- "${packages[@]}"
}

deb_src_list=/etc/apt/sources.list.d/rowpack-deb-src.sources

install_win64_packages() {
  local packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64 dpkg-dev
    rapidjson-dev googletest unicode-data python3-six)
  install_packages --no-install-recommends -- "${packages[@]}"
  # Debian ships no mingw builds of zstd, fmt or RE2: they are built from
  # Debian's source packages, which need a deb-src entry.
  if [[ ! -f "$deb_src_list" ]]; then
    local mirror
    mirror=$(debian_mirror)
    as_root tee "$deb_src_list" >/dev/null <<EOF
Types: deb-src
URIs: $mirror
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    package_sources_changed
  fi
}

# The Debian mirror this machine's apt already uses for bookworm (its
# deb822 sources, else sources.list), so that the source entry points where
# the binary packages come from.
debian_mirror() {
  local sources_dir=${ROWPACK_APT_SOURCES_DIR:-/etc/apt} uri
  uri=$(awk '/^URIs:/ && $2 !~ /security/ { print $2; exit }' \
    "$sources_dir"/sources.list.d/*.sources 2>/dev/null || true)
  if [[ -z $uri && -f "$sources_dir/sources.list" ]]; then
    # "deb [options] URI suite components": the URI follows the options.
    uri=$(sed -nE '/^deb[[:space:]]/{s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//;s/[[:space:]].*//;/security/d;p;q}' \
      "$sources_dir/sources.list")
  fi
  if [[ -z $uri ]]; then
    echo "error: no Debian mirror in $sources_dir/sources.list.d/*.sources or sources.list" >&2
    return 1
  fi
  echo "$uri"
}

# --- Third-party libraries for win64 ----------------------------------------

# Debian 12's versions, as the native build uses them. (zstd's +deb12u1
# revision is not offered as source; 1.5.4+dfsg2-5 is its base.)
win64_sources=(zstd=1.5.4+dfsg2-5 fmtlib=9.1.0+ds1-2 re2=20220601+dfsg-1)
win64_prefix="$cross/win64"
win64_toolchain="$root/cmake/toolchains/win64.cmake"

# Unpacks a Debian source package under $cross/src (patches applied) and
# prints the directory.
debian_source() {
  local spec=$1 name=${1%%=*} version=${1#*=} upstream dir
  upstream=${version%-*}
  [[ $name == zstd ]] && name=libzstd
  dir="$cross/src/$name-$upstream"
  if [[ ! -d "$dir" ]]; then
    mkdir -p "$cross/src"
    (
      cd "$cross/src"
      if ! compgen -G "${name}_${version}.dsc" >/dev/null; then
        refresh_package_lists >&2
        apt-get source -qq --download-only "$spec" >&2
      fi
      dpkg-source -q -x "${name}_${version}.dsc" >&2
    )
  fi
  echo "$dir"
}

win64_cmake_build() {
  local name=$1 src=$2
  shift 2
  cmake -S "$src" -B "$cross/build-win64/$name" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$win64_toolchain" -DROWPACK_WIN64_PREFIX="$win64_prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$win64_prefix" \
    -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
  cmake --build "$cross/build-win64/$name" -j"$jobs" >/dev/null
  cmake --install "$cross/build-win64/$name" >/dev/null
}

build_win64_deps() {
  local stamp="$win64_prefix/.deps-built" src
  if [[ -f "$stamp" ]]; then return; fi
  rm -rf "$cross/build-win64"
  mkdir -p "$win64_prefix/include"

  src=$(debian_source "${win64_sources[0]}")
  echo "zstd"
  # Its x86-64 assembly is written for ELF targets.
  win64_cmake_build zstd "$src/build/cmake" -DCMAKE_C_FLAGS=-DZSTD_DISABLE_ASM \
    -DZSTD_BUILD_SHARED=OFF -DZSTD_BUILD_STATIC=ON -DZSTD_BUILD_PROGRAMS=OFF \
    -DZSTD_BUILD_TESTS=OFF -DZSTD_LEGACY_SUPPORT=OFF

  src=$(debian_source "${win64_sources[1]}")
  echo "fmt"
  win64_cmake_build fmt "$src" -DFMT_DOC=OFF -DFMT_TEST=OFF -DFMT_INSTALL=ON

  src=$(debian_source "${win64_sources[2]}")
  echo "re2"
  # The source package leaves out the generated Unicode tables; Debian's
  # build regenerates them from its unicode-data package, and so do we.
  (
    cd "$src"
    perl re2/make_perl_groups.pl >re2/perl_groups.cc
    python3 re2/make_unicode_groups.py >re2/unicode_groups.cc
    python3 re2/make_unicode_casefold.py >re2/unicode_casefold.cc
  )
  win64_cmake_build re2 "$src" -DRE2_BUILD_TESTING=OFF
  # Its CMake build installs no pkg-config file; its Makefile installs this one.
  mkdir -p "$win64_prefix/lib/pkgconfig"
  sed -e "s#@includedir@#$win64_prefix/include#" -e "s#@libdir@#$win64_prefix/lib#" \
    "$src/re2.pc" >"$win64_prefix/lib/pkgconfig/re2.pc"

  echo "googletest"
  win64_cmake_build googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON

  # Header-only and architecture-independent; copied because the build
  # machine's /usr/include must not be on the target's include path.
  cp -r /usr/include/rapidjson "$win64_prefix/include/"
  touch "$stamp"
}

# --- Host SQLite per target -------------------------------------------------

build_target_sqlite() {
  local target=$1 amalgamation prefix="$cross/$1/sqlite"
  local options="$root/cmake/host-sqlite/compile-options.txt"
  if [[ -f "$prefix/include/sqlite3ext.h" ]] && cmp -s "$options" "$prefix/compile-options.txt"; then
    return
  fi
  amalgamation=$("$root/scripts/build-host-sqlite.sh" --fetch)
  cmake -S "$root/cmake/host-sqlite" -B "$cross/$target/sqlite-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$target.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DSQLITE_SOURCE_DIR="$amalgamation" \
    -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
  cmake --build "$cross/$target/sqlite-build" -j"$jobs" >/dev/null
  cmake --install "$cross/$target/sqlite-build" >/dev/null
  cp "$options" "$prefix/compile-options.txt"
}

# --- The project ------------------------------------------------------------

build_project() {
  local target=$1
  cmake -S "$root" -B "$root/build-$target" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/$target.cmake" \
    -DCMAKE_BUILD_TYPE="$build_type" \
    -DROWPACK_HOST_SQLITE="$cross/$target/sqlite" \
    -DROWPACK_BUILD_BENCH=OFF >/dev/null
  cmake --build "$root/build-$target" -j"$jobs"
}

wine_server_started=false
start_wine() {
  export WINEPREFIX="$cross/wine"
  export WINEDEBUG=-all,err+module WINEDLLOVERRIDES="mscoree,mshtml="
  if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    echo "creating the wine prefix"
    DISPLAY= wineboot --init >/dev/null 2>&1 || true
    wineserver -w
  fi
  # One persistent server for the whole run: without it every test program
  # starts one of its own and waits ~3 s for it to stop. Its services start
  # here too, detached from the build's and ctest's output.
  wineserver -p
  wine_server_started=true
  wine wineboot </dev/null >/dev/null 2>&1 || true
}
stop_wine() {
  if $wine_server_started; then
    wineserver -k || true
    wine_server_started=false
  fi
}
trap stop_wine EXIT

test_project() {
  local target=$1
  shift
  ctest --test-dir "$root/build-$target" --output-on-failure -j"$jobs" "$@"
}

# The library is what the target loads: the right file type and ABI; on
# Windows exactly one export and no DLL that the system does not provide.
check_artifact() {
  local target=$1 file kind
  case "$target" in
    armhf)
      file="$root/build-armhf/librowpack.so"
      kind=$(file -L "$file")
      echo "$kind"
      grep -q "ELF 32-bit LSB shared object, ARM, EABI5" <<<"$kind"
      arm-linux-gnueabihf-readelf -h -A "$file" | grep -E "Flags:|Tag_ABI_VFP_args"
      arm-linux-gnueabihf-readelf -A "$file" | grep -q "Tag_ABI_VFP_args: VFP registers"
      ;;
    win64)
      file="$root/build-win64/rowpack.dll"
      kind=$(file -L "$file")
      echo "$kind"
      grep -q "PE32+ executable (DLL).*x86-64" <<<"$kind"
      local dump exports imports
      dump=$(x86_64-w64-mingw32-objdump -p "$file")
      exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {t=1; next} t && NF==0 {t=0} t {print $NF}' <<<"$dump")
      imports=$(awk '/DLL Name:/ {print $3}' <<<"$dump" | sort -u | tr '\n' ' ')
      echo "exports: $exports"
      echo "imports: $imports"
      [[ "$exports" == sqlite3_rowpack_init ]]
      ! grep -qiE 'lib[a-z0-9_+-]*\.dll' <<<"$imports"
      ;;
  esac
}

for target in "${targets[@]}"; do
  note "$target: packages and third-party libraries"
  start=$SECONDS
  install_${target}_packages
  if [[ $target == win64 ]]; then build_win64_deps; fi
  build_target_sqlite "$target"
  timing[$target.deps]=$((SECONDS - start))
  if [[ ${ROWPACK_CROSS_SETUP_ONLY:-0} == 1 ]]; then continue; fi

  # Test discovery runs the test programs at build time already.
  if [[ $target == win64 ]]; then start_wine; fi
  note "$target: build"
  timed "$target.build" build_project "$target"
  check_artifact "$target"

  note "$target: tests"
  timed "$target.test" test_project "$target" "$@"
  if [[ $target == win64 ]]; then stop_wine; fi
done

note "times (seconds)"
for target in "${targets[@]}"; do
  printf '%-6s set-up %5s  build %5s  tests %5s\n' "$target" \
    "${timing[$target.deps]}" "${timing[$target.build]:--}" "${timing[$target.test]:--}"
done
