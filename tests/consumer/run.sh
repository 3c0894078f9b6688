#!/usr/bin/env bash
# The package as another project sees it: installs the libraries and headers of a configured
# and built Ferrowire tree into a temporary prefix, configures tests/consumer against that copy
# with find_package(Ferrowire), builds it and runs it (a WebSocket echo on loopback).
#   tests/consumer/run.sh [BUILD_DIR]    (default: build, the default preset's folder)
# Only the consumer's own program is compiled; the libraries come from BUILD_DIR as built.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
cmake --build "$build" --target ferrowire_endpoints ferrowire_p2p
cmake --install "$build" --prefix "$work/prefix" --component Development >/dev/null
generator="$(cache CMAKE_GENERATOR)"
# One small file: no compiler cache (its locks make the compiler checks slow on a busy machine).
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
cmake -S "$here" -B "$work/build" -G "$generator" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" \
  -DCMAKE_CXX_COMPILER="$(cache CMAKE_CXX_COMPILER)" \
  -DCMAKE_CXX_FLAGS="$(cache CMAKE_CXX_FLAGS)" >/dev/null
cmake --build "$work/build"
"$work/build/ws_echo"
