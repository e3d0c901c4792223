#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Skips apt when
# everything is present already, so repeated runs stay fast and offline.
set -euo pipefail
source "$(dirname "$0")/apt-packages.sh"

packages=(
  build-essential cmake ninja-build pkg-config
  libzstd-dev zstd zlib1g-dev libfmt-dev libre2-dev rapidjson-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 ca-certificates
  # The client libraries and ORMs that the stack tests run (tests/clients/stacks).
  python3-sqlalchemy python3-django python3-peewee sqlite-utils
  # A dqlite cluster on loopback and Go to build its test client (tests/replicated).
  go-dqlite golang-go golang-github-canonical-go-dqlite-dev
  # The format check and the static checks of the test command.
  clang-format clang-tidy
)

# --- Test-only: other languages' SQLite bindings (tests/clients/languages) ---
# Each links the system's libsqlite3; the tests run it on the host SQLite.
# Go's driver comes through the Go module proxy (pinned in the test's go.mod).
packages+=(
  libdbd-sqlite3-perl
  php-cli php-sqlite3
  ruby-sqlite3 ruby-activerecord
  libsqlite3-tcl
  default-jre-headless libxerial-sqlite-jdbc-java
  # Fetches the pinned JDBC jar that carries its own SQLite (into .deps/maven).
  maven
)
# --- end of the languages' block ---

# Node.js may come from elsewhere than Debian (machines often carry a newer
# one); only a machine without npm gets Debian's.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

install_packages "${packages[@]}"
