#!/usr/bin/env bash
# Builds the Debian package: an optimised build of the agent alone (no tests, no benchmarks) in its
# own folder, with the flags Debian builds its packages with (dpkg-buildflags: -O2 and the hardening
# flags; build type None, as Debian's own CMake packaging does, so CMake adds no -O3 of its own),
# then CPack. Prints the path of the .deb. Usage: scripts/package.sh [BUILD_DIR] (default
# build-package). Uses ccache when it is installed. Warnings are not errors here (the normal build
# checks our warnings; GCC 12 reports false findings in libstdc++ with other optimisation flags).
#
# scripts/package.sh --tree DIR packs the agent of a build tree that is already configured for /usr
# with those flags (the test command's own tree, see scripts/test.sh) instead of building another.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
pack() {  # pack DIR: CPack in DIR (stripped files), prints the .deb
  rm -f "$1"/*.deb
  (cd "$1" && cpack -G DEB >/dev/null)
  ls "$1"/*.deb
}
if [[ ${1:-} == --tree ]]; then
  cmake --build "$2" -j "${KX_JOBS:-$(nproc)}" --target KestoXHRService kx_packaging_files
  pack "$2"
  exit
fi
dir=${1:-$here/build-package}
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# Debian's hardening flags (fortify, stack protector, full RELRO with immediate binding), without
# debug information: CPack strips the installed program, so it would only cost compile time.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g \
  dpkg-buildflags --export=sh)"
# Source paths that macros such as OpenSSL's OPENSSL_free put into the binary are written relative
# to the source folder, so the installed program names no build machine's folder.
CFLAGS="$CFLAGS -ffile-prefix-map=$here/=" CXXFLAGS="$CXXFLAGS -ffile-prefix-map=$here/="
CPPFLAGS="$CPPFLAGS -DNDEBUG"
cmake -S "$here" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_C_FLAGS="$CPPFLAGS $CFLAGS" -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
  -DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCH=OFF -DKX_WERROR=OFF "${launcher[@]}" >/dev/null
cmake --build "$dir" -j "${KX_JOBS:-$(nproc)}" --target KestoXHRService kx_packaging_files
pack "$dir"
