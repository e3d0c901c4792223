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
  # Other languages' SQLite bindings (tests/clients/languages). Each links the
  # system's libsqlite3; the tests run it on the host SQLite. Go's driver
  # comes through the Go module proxy (pinned in the test's go.mod).
  libdbd-sqlite3-perl
  php-cli php-sqlite3
  ruby-sqlite3 ruby-activerecord
  libsqlite3-tcl
  default-jre-headless libxerial-sqlite-jdbc-java
  # Fetches the pinned JDBC jar that carries its own SQLite (into .deps/maven).
  maven
)

install_packages "${packages[@]}"
