#!/usr/bin/env bash
# Builds the Debian package: a release build installed under /usr (its own
# folder, build/package, since the installed paths are compiled in) with
# Debian's hardening flags, then cpack -G DEB. Prints the package's path.
# usage: scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/package
# dpkg-buildflags' flags with all hardening, without debug information (the
# package ships stripped files).
flags() {
  DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g DEB_CXXFLAGS_MAINT_STRIP=-g \
    dpkg-buildflags --get "$1"
}
cppflags="$(flags CPPFLAGS)"
ldflags="$(flags LDFLAGS)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DSARVO_BUILD_TESTS=OFF -DSARVO_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$(flags CFLAGS) $cppflags" -DCMAKE_CXX_FLAGS="$(flags CXXFLAGS) $cppflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" \
  -DCMAKE_MODULE_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
rm -f "$build"/sarvo_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$PWD/$build"/sarvo_*.deb
