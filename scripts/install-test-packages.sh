#!/usr/bin/env bash
# Installs the Debian packages that only the test command uses, on top of the
# build's (install-packages.sh): the demo never needs them.
set -euo pipefail
source "$(dirname "$0")/apt-packages.sh"

packages=(
  # The client libraries and ORMs that the stack tests run (tests/clients/stacks).
  python3-sqlalchemy python3-django python3-peewee sqlite-utils
  # A dqlite cluster on loopback and Go to build its test client (tests/replicated).
  go-dqlite golang-go golang-github-canonical-go-dqlite-dev
  # The format check and the static checks.
  clang-format clang-tidy
)

install_packages "${packages[@]}"
