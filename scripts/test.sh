#!/usr/bin/env bash
# Builds and runs every test: a short fuzzing pass, the tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the release build's,
# then the Debian package's install test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/fuzz.sh
scripts/build.sh asan
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$(nproc)")
scripts/build.sh release
(cd build/release && ctest --output-on-failure -j "$(nproc)")
# The Debian package: built, checked by lintian, installed on this machine,
# used and purged (skipped without root).
deb="$(scripts/package.sh)"
status=0
tests/package/install_test.sh "$deb" || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit "$status"
