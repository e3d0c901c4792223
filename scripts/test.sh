#!/usr/bin/env bash
# The whole test suite, from a fresh machine: set-up, build, the format
# check, clang-tidy over src/, cli/ and tests/ (scripts/tidy.py) and ctest.
# Arguments go to ctest. ROWPACK_SKIP_LINT=1 leaves out the format check and clang-tidy, for
# quick runs of a few tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${ROWPACK_BUILD_DIR:-$root/build}

source "$root/scripts/announce.sh"

# What only the tests use (ORMs, Go and dqlite, clang-format, clang-tidy); the
# build's own packages come with build.sh.
"$root/scripts/install-test-packages.sh"
"$root/scripts/build.sh"
# The pinned Python packages the client tests run on (Django, SQLAlchemy and
# Alembic of the versions applications use), beside the system Python.
"$root/scripts/python-envs.sh"

failed=()
if [[ ${ROWPACK_SKIP_LINT:-0} != 1 ]]; then
  "$root/scripts/format.sh" --check || failed+=("the format check")
  # tidy.py says how long its first run takes and counts the files it has done.
  "$root/scripts/tidy.py" "$build_dir" -j"$(nproc)" || failed+=(clang-tidy)
fi
# The Node client test's first run compiles better-sqlite3; doing it here
# shows its progress instead of a silent ctest.
if command -v npm >/dev/null; then
  "$root/tests/clients/run_node_client.sh" --install-only || failed+=("the Node client's install")
fi
announce "running the test suite (ctest, two tests at a time)" 180
ctest --test-dir "$build_dir" --output-on-failure -j2 "$@" || failed+=(ctest)

if ((${#failed[@]} > 0)); then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi
