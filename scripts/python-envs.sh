#!/usr/bin/env bash
# Makes the Python virtual environments the tests run in, one per file of
# tests/python-envs/ (or the ones named as arguments), each in
# .deps/venv/NAME from its pinned requirements, with Debian's python3 and
# nothing installed into the system Python. An environment whose
# requirements have not changed since it was made is left as it is, so
# repeated runs need no network.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/apt-packages.sh"
install_packages python3-venv

envs_dir="$root/tests/python-envs"
if (($# == 0)); then
  set -- $(cd "$envs_dir" && ls -- *.txt | sed 's/\.txt$//')
fi

for name in "$@"; do
  requirements="$envs_dir/$name.txt"
  if [[ ! -f "$requirements" ]]; then
    echo "error: no requirements for the environment $name ($requirements)" >&2
    exit 1
  fi
  venv="$root/.deps/venv/$name"
  stamp=$(sha256sum "$requirements" | cut -d' ' -f1)
  if [[ -f "$venv/.requirements-sha256" && $(cat "$venv/.requirements-sha256") == "$stamp" ]]; then
    continue
  fi
  echo "making the Python environment $name in .deps/venv/$name ($(paste -sd' ' "$requirements"); under a minute)"
  rm -rf "$venv"
  /usr/bin/python3 -m venv "$venv"
  "$venv/bin/pip" install --quiet --disable-pip-version-check --no-input -r "$requirements"
  echo "$stamp" >"$venv/.requirements-sha256"
done
