#!/usr/bin/env bash
# Runs a Windows program under wine for the build (test discovery) and for
# ctest: headless, in the project's own wine prefix, with CRLF line ends
# turned back into LF so that output parses as it does natively.
#
# Start `wineserver -p` (same WINEPREFIX) before a run of many programs:
# otherwise every program starts and stops a server of its own, ~3 s each.
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX=${WINEPREFIX:-$(cd "$here/../.." && pwd)/.deps/cross/wine}
# Errors about modules stay visible: a missing DLL otherwise ends the
# program silently with exit code 53.
export WINEDEBUG=${WINEDEBUG:--all,err+module}
# No Mono or Gecko installers, which would ask on a display.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
unset DISPLAY WAYLAND_DISPLAY

# The output goes through files, not pipes: the first program of a wine
# session starts its services (services.exe, winedevice.exe, ...), which
# inherit the program's descriptors and outlive it, and a caller waiting for
# its pipes to close (ctest, test discovery) would wait for them.
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
wine "$@" >"$out" 2>"$err"
status=$?
# Now and then, under load, wine fails to start a program: it exits non-zero
# within a tenth of a second having printed nothing at all, where every
# program of ours prints something. That is a launch that never ran, so it
# is tried once more; a program that ran and failed prints, and is not.
if [[ $status -ne 0 && ! -s $out && ! -s $err ]]; then
  echo "wine-run: $1 exited with $status before printing anything; starting it once more" >&2
  wine "$@" >"$out" 2>"$err"
  status=$?
fi
# Rarely, wine's own Linux loader fails an assertion while its process exits
# ("Inconsistency detected by ld.so: dl-fini.c"), after the program has run
# to its end: that exit status says nothing of the program, so it is run
# once more.
if [[ $status -ne 0 ]] && grep -q "^Inconsistency detected by ld.so" "$err" "$out"; then
  echo "wine-run: wine's loader failed an assertion as $1 exited; running it once more" >&2
  wine "$@" >"$out" 2>"$err"
  status=$?
fi
tr -d '\r' <"$err" >&2
tr -d '\r' <"$out"
exit "$status"
