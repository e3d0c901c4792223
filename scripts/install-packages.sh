#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Skips apt when
# everything is present already, so repeated runs stay fast and offline.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libzstd-dev zstd zlib1g-dev libfmt-dev libre2-dev rapidjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js may come from elsewhere than Debian (machines often carry a newer
# one); only a machine without npm gets Debian's.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
