#!/usr/bin/env bash
# What the reliability runs need beyond the main build: clang 14 and its
# runtime libraries for libFuzzer (the sanitizer builds use g++'s own
# runtimes). Skips apt when everything is present.
set -euo pipefail
source "$(dirname "$0")/apt-packages.sh"

install_packages clang-14 libclang-rt-14-dev
