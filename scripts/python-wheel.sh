#!/usr/bin/env bash
# Builds the Python package's wheel (dist/python/rowpack-*.whl by default)
# from the built extension: the package's modules, librowpack.so (stripped),
# and rowpack._sqlite3, Python's sqlite3 module from the pinned pysqlite3
# source distribution compiled with the pinned SQLite amalgamation. The
# wheel is for the Python that builds it (PYTHON, default Debian's
# /usr/bin/python3); run it once per Python version to serve.
#
#   scripts/python-wheel.sh [--fetch] [OUT_DIR]
#
# --fetch only fetches and checks the sources (setup.py reads them from
# .deps/download). ROWPACK_EXTENSION or ROWPACK_BUILD_DIR name the library,
# as for the loader; default build/librowpack.so.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"

pysqlite3_version="0.6.2"
pysqlite3_sdist="pysqlite3-$pysqlite3_version.tar.gz"
pysqlite3_sha256="67b4a2c3e0f3b780cc8e5ac0efdc55a2bb99a63027070b4541eb8acd3dfb55ff"

source "$root/scripts/apt-packages.sh"
# Python.h for rowpack._sqlite3.
install_packages python3-dev
"$root/scripts/python-envs.sh" wheel-build
build_python="$deps/venv/wheel-build/bin/python"

fetch_pysqlite3() {
  mkdir -p "$deps/download"
  cd "$deps/download"
  if [[ ! -f "$pysqlite3_sdist" ]]; then
    echo "fetching the pysqlite3 $pysqlite3_version source distribution" >&2
    "$build_python" -m pip download --quiet --disable-pip-version-check --no-deps \
      --no-binary :all: -d . "pysqlite3==$pysqlite3_version" >&2
  fi
  local got
  got=$(sha256sum "$pysqlite3_sdist" | cut -d' ' -f1)
  if [[ "$got" != "$pysqlite3_sha256" ]]; then
    echo "error: $pysqlite3_sdist has sha256 $got, expected $pysqlite3_sha256; refusing to continue" >&2
    rm -f "$pysqlite3_sdist"
    exit 1
  fi
  if [[ ! -f "pysqlite3-$pysqlite3_version/src/module.c" ]]; then
    tar xzf "$pysqlite3_sdist"
  fi
  cd - >/dev/null
}

# The build backend, for `pip install --no-index --find-links
# .deps/download/wheelhouse ./python` (an isolated build without the network).
fetch_wheelhouse() {
  local house="$deps/download/wheelhouse"
  if ! ls "$house"/setuptools-80.9.0-*.whl >/dev/null 2>&1; then
    "$build_python" -m pip download --quiet --disable-pip-version-check --no-deps \
      --only-binary :all: -d "$house" "setuptools==80.9.0" >&2
  fi
}

fetch_pysqlite3
fetch_wheelhouse
amalgamation=$("$root/scripts/build-host-sqlite.sh" --fetch)
export ROWPACK_SQLITE_SOURCE="$amalgamation"
export ROWPACK_PYSQLITE3_SOURCE="$deps/download/pysqlite3-$pysqlite3_version"
if [[ "${1:-}" == "--fetch" ]]; then
  exit 0
fi

out=$(realpath -m "${1:-$root/dist/python}")
python=${PYTHON:-/usr/bin/python3}
mkdir -p "$out"
# setuptools writes build/ and rowpack.egg-info/ beside setup.py; a build of
# its own keeps one run's leftovers (another Python's objects, say) out of the next.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$root/python/." "$work/"
# The release version, which setup.py reads beside itself in this copy.
cp "$root/VERSION" "$work/VERSION"
rm -rf "$work/build" "$work"/*.egg-info
if [[ -z "${ROWPACK_EXTENSION:-}" ]]; then
  export ROWPACK_EXTENSION="${ROWPACK_BUILD_DIR:-$root/build}/librowpack.so"
fi
if [[ "$python" == "/usr/bin/python3" ]]; then
  python="$build_python"
fi
"$python" -m pip wheel --quiet --disable-pip-version-check --no-deps --no-build-isolation \
  --no-index -w "$out" "$work"
ls "$out"/rowpack-*.whl
