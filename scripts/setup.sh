#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12 (run as root), then configures and builds.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${BUILD:-$ROOT/build}"

need=()
# x11-apps: xwd, with which the window tests grab the X screen as the display shows it.
# lld: LLVM's linker, which links the build's some 250 executables in a fraction of GNU ld's time
# (the build falls back to GNU ld where it is missing).
# The fonts of the project's font set (scripts/fonts.conf), the only ones Wine is given besides
# its own: the window draws with DejaVu Sans, which holds the drop mark too.
for pkg in g++-mingw-w64-x86-64-posix wine wine64 xvfb xauth x11-apps lld cmake ninja-build googletest \
           fonts-dejavu-core fonts-dejavu-extra fonts-liberation; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "Installing: ${need[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi

cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
cmake --build "$BUILD" --parallel "$(nproc)"
