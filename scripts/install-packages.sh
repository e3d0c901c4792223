#!/usr/bin/env bash
# Installs the Debian packages the build needs: the extension, the command,
# the test programs and benchmarks (which the build configures), and the demo.
# The packages only the test command uses are in install-test-packages.sh.
# Skips apt when everything is present already, so repeated runs stay fast and
# offline.
set -euo pipefail
source "$(dirname "$0")/apt-packages.sh"

packages=(
  build-essential cmake ninja-build pkg-config
  libzstd-dev zstd zlib1g-dev libfmt-dev libre2-dev rapidjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 ca-certificates
)

# npm fetches the pinned SQLite (build-host-sqlite.sh). Node.js may come from
# elsewhere than Debian (machines often carry a newer one); only a machine
# without npm gets Debian's.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

install_packages "${packages[@]}"
