# Sourced by the set-up scripts: a line before each long step that says what
# it does and how long it usually takes, and a line every so often while a
# step that prints nothing of its own runs, so that a quiet minute never
# looks like a hang. Everything goes to standard error.

# "about 40 s" or "about 3 min".
about() {
  local seconds=$1
  if ((seconds < 90)); then echo "about $seconds s"; else echo "about $(((seconds + 30) / 60)) min"; fi
}

# announce WHAT CPU_SECONDS [parallel]: CPU_SECONDS is what the step took on
# the machines it was measured on; a step that runs on every core takes that
# divided by the cores when the machine is otherwise idle.
announce() {
  local what=$1 cpu=$2 cores=1
  if [[ ${3:-} == parallel ]]; then cores=$(nproc); fi
  local where=""
  if ((cores > 1)); then where=" on this machine's $cores cores"; fi
  echo "$what: usually $(about $(((cpu + cores - 1) / cores)))$where, longer while other work runs" >&2
}

# with_ticker WHAT COMMAND...: runs COMMAND and prints "WHAT: still running"
# with the time taken every ROWPACK_TICK seconds (30) until it ends; returns
# its status.
with_ticker() {
  local what=$1
  shift
  "$@" &
  local pid=$! start=$SECONDS
  (
    # The sleep ends with the ticker, or it would hold the caller's output
    # open (ctest waits for it) until its time is up.
    trap 'kill "$nap" 2>/dev/null; exit 0' TERM
    while :; do
      sleep "${ROWPACK_TICK:-30}" &
      nap=$!
      wait "$nap"
      echo "$what: still running ($(about $((SECONDS - start))) so far)" >&2
    done
  ) &
  local ticker=$! status=0
  wait "$pid" || status=$?
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  return "$status"
}
