#!/usr/bin/env bash
# The package as another project sees it: installs the libraries and headers of a configured
# and built Ferrowire tree into a temporary prefix, then builds tests/consumer against that copy
# twice and runs each (a WebSocket echo on loopback):
#  - with CMake, find_package(Ferrowire), on the compiler's default C++ standard;
#  - with the compiler alone and the flags pkg-config gives for ferrowire (--static for static
#    libraries), nothing else.
# A shared build's libraries must carry their SONAME; neither program may link OpenSSL or Qt.
#   tests/consumer/run.sh [BUILD_DIR]    (default: build, the default preset's folder)
# Only the consumer's own program is compiled; the libraries come from BUILD_DIR as built.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

fail() {
  echo "consumer: $*" >&2
  exit 1
}
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
cmake --build "$build" --target ferrowire_endpoints ferrowire_p2p
cmake --install "$build" --prefix "$work/prefix" --component Development >/dev/null
libdir="$(dirname "$(find "$work/prefix" -name ferrowire.pc -path '*/pkgconfig/*')")/.."
libdir="$(cd "$libdir" && pwd)"
[ -f "$work/prefix/share/doc/ferrowire/LICENSE" ] || fail "the licence is not installed"
compiler="$(cache CMAKE_CXX_COMPILER)"
flags="$(cache CMAKE_CXX_FLAGS)"

shared="$(cache BUILD_SHARED_LIBS)"
static=--static
case "${shared^^}" in
  ON | TRUE | YES | Y | 1)
    static=
    for lib in "$libdir"/libferrowire_*.so; do
      soname="$(objdump -p "$lib" | sed -n 's/^ *SONAME *//p')"
      [[ "$soname" =~ ^libferrowire_[a-z0-9_]+\.so\.[0-9]+\.[0-9]+$ ]] ||
        fail "$(basename "$lib") has the SONAME \"$soname\""
    done
    ;;
esac

# Runs a consumer program and checks what it links.
check() {
  if LD_LIBRARY_PATH="$libdir" ldd "$1" | grep -E 'libssl|libcrypto|Qt'; then
    fail "$1 links the libraries above"
  fi
  LD_LIBRARY_PATH="$libdir" "$1"
}

# One small file: no compiler cache (its locks make the compiler checks slow on a busy machine).
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
cmake -S "$here" -B "$work/build" -G "$(cache CMAKE_GENERATOR)" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" -DCMAKE_CXX_COMPILER="$compiler" \
  -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$work/build"
check "$work/build/ws_echo"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086  # the flags are words
"$compiler" $flags -o "$work/ws_echo_pc" "$here/ws_echo.cpp" \
  $(pkg-config --cflags $static ferrowire) $(pkg-config --libs $static ferrowire)
check "$work/ws_echo_pc"
