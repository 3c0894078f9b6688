#!/usr/bin/env bash
# The package as another project sees it: installs the libraries and headers of a configured
# and built Ferrowire tree into a temporary prefix of its own, then builds tests/consumer
# against that copy twice and runs each (a WebSocket echo on loopback):
#  - with CMake, find_package(Ferrowire), on the compiler's default C++ standard;
#  - with the compiler alone and the flags pkg-config gives for ferrowire (--static for static
#    libraries), nothing else.
# Neither program may link OpenSSL or Qt, and both run as a user runs them: without
# LD_LIBRARY_PATH. Shared libraries are built into the consumer by the system's default
# compiler (c++; Debian's GCC links --as-needed, so a program names only the libraries it calls
# and the loader must find the others through them): each installed library carries its SONAME
# and $ORIGIN in its RUNPATH, and the consumer's configure and pkg-config must get by without
# nettle's and zlib's development files (private to the libraries). A program built by
# pkg-config alone names the prefix's lib folder in its RUNPATH itself, as a user would.
# Static libraries are built into the consumer by the build's own compiler and flags.
#   tests/consumer/run.sh [BUILD_DIR]    (default: build, the default preset's folder)
# Only the consumer's own program is compiled; the libraries come from BUILD_DIR as built.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../../build}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH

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

shared="$(cache BUILD_SHARED_LIBS)"
case "${shared^^}" in
  ON | TRUE | YES | Y | 1) shared=1 ;;
  *) shared= ;;
esac
pkgconfig=(pkg-config)
configure=()
if [ -n "$shared" ]; then
  compiler=c++
  flags=
  rpath="-Wl,-rpath,$libdir"
  static=
  # A sanitizer's run-time is the compiler's own: libraries instrumented by another compiler
  # cannot be linked into a program of this one.
  if [ -n "$(cache FERROWIRE_SANITIZE)" ] &&
    [ "$(readlink -f "$(command -v c++)")" != "$(readlink -f "$(cache CMAKE_CXX_COMPILER)")" ]; then
    fail "a shared sanitizer build is checked with the system's compiler (c++), not $(cache CMAKE_CXX_COMPILER)"
  fi
  for lib in "$libdir"/libferrowire_*.so; do
    soname="$(objdump -p "$lib" | sed -n 's/^ *SONAME *//p')"
    [[ "$soname" =~ ^libferrowire_[a-z0-9_]+\.so\.[0-9]+\.[0-9]+$ ]] ||
      fail "$(basename "$lib") has the SONAME \"$soname\""
    runpath="$(objdump -p "$lib" | sed -n 's/^ *RUNPATH *//p')"
    [[ ":$runpath:" == *':$ORIGIN:'* ]] ||
      fail "$(basename "$lib") does not look beside itself for the others (RUNPATH \"$runpath\")"
  done
  # No development files of the libraries' own dependencies: pkg-config sees only the
  # package, CMake finds neither zlib nor anything through pkg-config.
  mkdir "$work/no-pc"
  pkgconfig=(env PKG_CONFIG_LIBDIR="$work/no-pc" pkg-config)
  configure=(--no-warn-unused-cli -DCMAKE_DISABLE_FIND_PACKAGE_ZLIB=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON)
else
  compiler="$(cache CMAKE_CXX_COMPILER)"
  flags="$(cache CMAKE_CXX_FLAGS)"
  rpath=
  static=--static
fi

# Runs a consumer program and checks what it links: every library found, none of OpenSSL or Qt.
check() {
  local libs
  libs="$(ldd "$1")"
  if grep -E 'not found|libssl|libcrypto|Qt' <<<"$libs"; then
    fail "$1 links the libraries above, or cannot find them"
  fi
  "$1"
}

# One small file: no compiler cache (its locks make the compiler checks slow on a busy machine).
unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
cmake -S "$here" -B "$work/build" -G "$(cache CMAKE_GENERATOR)" -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DCMAKE_BUILD_TYPE="$(cache CMAKE_BUILD_TYPE)" -DCMAKE_CXX_COMPILER="$compiler" \
  -DCMAKE_CXX_FLAGS="$flags" "${configure[@]}" >/dev/null
cmake --build "$work/build"
check "$work/build/ws_echo"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046,SC2086  # the flags are words
"$compiler" $flags -o "$work/ws_echo_pc" "$here/ws_echo.cpp" \
  $("${pkgconfig[@]}" --cflags $static ferrowire) $("${pkgconfig[@]}" --libs $static ferrowire) $rpath
check "$work/ws_echo_pc"
