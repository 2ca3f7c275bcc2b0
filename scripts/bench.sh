#!/usr/bin/env bash
# Runs the crypto benchmarks against OpenSSL and prints the speed ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release >/dev/null
out="build/release/crypto_bench.json"
build/release/bench/crypto_bench --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true > "$out"
python3 bench/ratios.py "$out"
# Password guesses per second against one record: legacy and Argon2id with
# the parameters the daemon would choose here, side by side.
cmake --build build/release --target kdf_bench >/dev/null
build/release/bench/kdf_bench
if [ "$(id -u)" -eq 0 ] && [ -e /dev/fuse ] && command -v fio >/dev/null; then
  # Encrypted partition and SVF image against plain loop devices (raw and
  # ext4), the daemon's CPU per GiB, mount and unmount times.
  build/release/bench/mount_bench build/release/driver/sarvod ${SARVO_BENCH_ARGS:-}
else
  echo "mount benchmark skipped: needs root, /dev/fuse and fio"
fi
if [ -x build/release/shell/sarvo ]; then
  cmake --build build/release --target sarvo_test_bundle >/dev/null
  python3 bench/shell/shell_bench.py --sarvo build/release/shell/sarvo \
    --bundled build/release/shell/sarvo-test-bundle \
    --test-plugin build/release/tests/shell/plugins/libsarvotest.so --pages bench/shell
fi
