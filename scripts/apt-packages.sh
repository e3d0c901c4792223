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

# Refreshes the package lists at most once per run of the calling script,
# unless a change of sources (an architecture, a deb-src entry) asks again.
apt_lists_fresh=false
refresh_package_lists() {
  if ! $apt_lists_fresh; then
    as_root apt-get update -qq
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
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${options[@]}" \
    "${missing[@]}" >/dev/null
}
