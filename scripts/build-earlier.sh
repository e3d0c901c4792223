#!/usr/bin/env bash
# Builds the extension as an earlier commit of this repository had it, for
# the tests that open databases with both versions:
#
#   scripts/build-earlier.sh COMMIT OUT_DIR
#
# Leaves OUT_DIR/librowpack.so (kept between runs: a second call with the
# same commit builds nothing). Exits 77 when the repository's history does
# not hold COMMIT (a source archive, a shallow clone).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
commit="$1"
out="$2"
if [[ -f "$out/librowpack.so" ]]; then exit 0; fi
if ! git -C "$root" cat-file -e "${commit}^{commit}" 2>/dev/null; then
  echo "skipped: this checkout has no commit $commit (its history is needed to build it)"
  exit 77
fi
work="$out.work"
rm -rf "$work"
mkdir -p "$work/src"
git -C "$root" archive "$commit" | tar -x -C "$work/src"
# Only the extension, unoptimised: the tests are small and compiling is
# what takes the time.
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DROWPACK_BUILD_TESTS=OFF -DROWPACK_BUILD_BENCH=OFF \
  -DROWPACK_HOST_SQLITE="$root/.deps/sqlite" >/dev/null
cmake --build "$work/build" --target rowpack -j"$(nproc)" >/dev/null
mkdir -p "$out"
cp "$work/build/librowpack.so" "$out/librowpack.so"
rm -rf "$work"
