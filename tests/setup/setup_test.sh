#!/usr/bin/env bash
# The set-up scripts' promises, with apt-get, dpkg-query and sudo replaced by
# recorders: the demo's install leaves out what only the tests use, apt waits
# for another apt's lock and says so, and a long quiet step ticks.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

mkdir "$work/bin"
# Nothing is installed; every apt-get call is written down, with whether the
# test's lock was still held when it came.
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
exit 1
EOF
cat >"$work/bin/apt-get" <<EOF
#!/bin/sh
held=free
if lslocks --noheadings --output PATH | grep -qxF "$work/lock"; then held=held; fi
echo "\$held \$*" >>"$work/apt-calls"
EOF
cat >"$work/bin/sudo" <<'EOF'
#!/bin/sh
exec "$@"
EOF
chmod +x "$work/bin/"*
export PATH="$work/bin:$PATH"

# --- Which script installs what.
installed_by() {
  : >"$work/apt-calls"
  "$root/scripts/$1" >/dev/null 2>&1 || fail "$1 failed"
  grep ' install ' "$work/apt-calls" | tr ' ' '\n'
}
build_packages=$(installed_by install-packages.sh)
test_packages=$(installed_by install-test-packages.sh)
# package, the script that must install it (build: the demo's; test: test.sh's alone)
while read -r package owner; do
  in_build=no in_test=no
  grep -qxF "$package" <<<"$build_packages" && in_build=yes
  grep -qxF "$package" <<<"$test_packages" && in_test=yes
  case $owner in
    build) [[ $in_build == yes ]] || fail "install-packages.sh does not install $package" ;;
    test)
      [[ $in_build == no ]] || fail "install-packages.sh (the demo's) installs the test-only $package"
      [[ $in_test == yes ]] || fail "install-test-packages.sh does not install $package"
      ;;
  esac
done <<'EOF'
cmake build
libzstd-dev build
libgtest-dev build
python3 build
python3-django test
python3-sqlalchemy test
python3-peewee test
sqlite-utils test
golang-go test
go-dqlite test
clang-format test
clang-tidy test
EOF

# --- apt waits for a lock that another process holds, and says so.
: >"$work/apt-calls"
/usr/bin/python3 -c '
import fcntl, sys, time
lock = open(sys.argv[1], "w")
fcntl.lockf(lock, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
time.sleep(3)
' "$work/lock" "$work/locked" &
holder=$!
while [[ ! -e $work/locked ]]; do sleep 0.1; done
said=$(
  # shellcheck source=../../scripts/apt-packages.sh
  source "$root/scripts/apt-packages.sh"
  apt_lock_files=("$work/lock")
  apt_get install -y some-package 2>&1 >/dev/null
)
wait "$holder"
grep -q "waiting for its lock" <<<"$said" || fail "no line said that apt waits for the lock: $said"
call=$(cat "$work/apt-calls")
[[ $call == "free "*"install -y some-package" ]] ||
  fail "apt-get ran while the lock was held, or not at all: $call"
[[ $call == *"-o DPkg::Lock::Timeout="* ]] || fail "apt-get runs without a lock timeout: $call"

# --- A quiet step ticks, and its status comes through.
status=0
ticks=$(
  # shellcheck source=../../scripts/announce.sh
  source "$root/scripts/announce.sh"
  ROWPACK_TICK=1 with_ticker "quiet step" sh -c 'sleep 2.5; exit 3' 2>&1
) || status=$?
[[ $status == 3 ]] || fail "with_ticker returned $status for a step that exited with 3"
[[ $(grep -c "quiet step: still running" <<<"$ticks") -ge 2 ]] ||
  fail "a 2.5 s step with a 1 s tick printed: $ticks"

# The ticker ends with its step: a sleeping ticker left behind would hold the
# caller's output open (ctest waits for it) for a whole tick.
begin=$SECONDS
(
  source "$root/scripts/announce.sh"
  ROWPACK_TICK=20 with_ticker "short step" true
) 2>&1 | cat >/dev/null
((SECONDS - begin < 10)) || fail "a step that ended at once held its output open $((SECONDS - begin)) s"

if ((failures > 0)); then exit 1; fi
echo "set-up scripts: packages split, lock waited for, quiet step ticked"
