# Sourced by the set-up scripts: installs Debian packages only when some are
# missing, so repeated runs stay fast and need no network.

# apt and dpkg need root; a developer's machine goes through sudo.
as_root() {
  if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# Prints those of the named packages that dpkg has not installed, one a line.
missing_packages() {
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      echo "$p"
    fi
  done
}

# A machine that just booted often runs its own apt (unattended upgrades, a
# cloud agent) for minutes; apt-get then waits this long for its lock
# instead of failing at once with "Could not get lock".
apt_lock_timeout=${ROWPACK_APT_LOCK_TIMEOUT:-1200}
apt_lock_files=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock)

# True while another process holds one of apt's or dpkg's locks.
package_lock_held() {
  command -v lslocks >/dev/null 2>&1 || return 1
  local held
  held=$(as_root lslocks --noheadings --output PATH 2>/dev/null) || return 1
  local f
  for f in "${apt_lock_files[@]}"; do
    if grep -qxF "$f" <<<"$held"; then return 0; fi
  done
  return 1
}

# apt-get as root, after waiting for another apt or dpkg to finish. The wait
# is visible, so that a quiet minute does not look like a hang; apt-get's own
# lock timeout covers another apt that starts between the look and the call.
apt_get() {
  local waited=0
  if package_lock_held; then
    echo "another apt or dpkg is running (a machine that just booted updates itself);" \
      "waiting for its lock, up to $((apt_lock_timeout / 60)) min" >&2
    while package_lock_held && ((waited < apt_lock_timeout)); do
      sleep 5
      waited=$((waited + 5))
      if ((waited % 60 == 0)); then echo "still waiting for apt's lock ($((waited / 60)) min)" >&2; fi
    done
  fi
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$apt_lock_timeout" "$@"
}

# Refreshes the package lists at most once per run of the calling script,
# unless a change of sources (an architecture, a deb-src entry) asks again.
apt_lists_fresh=false
refresh_package_lists() {
  if ! $apt_lists_fresh; then
    apt_get update -qq
    apt_lists_fresh=true
  fi
}
package_sources_changed() { apt_lists_fresh=false; }

# install_packages [apt-get install options --] package...
install_packages() {
  local options=() missing
  if [[ " $* " == *" -- "* ]]; then
    while [[ $1 != -- ]]; do
      options+=("$1")
      shift
    done
    shift
  fi
  mapfile -t missing < <(missing_packages "$@")
  if ((${#missing[@]} == 0)); then return 0; fi
  echo "installing: ${missing[*]}"
  refresh_package_lists
  apt_get install -y -qq "${options[@]}" "${missing[@]}" >/dev/null
}
