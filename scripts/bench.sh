#!/usr/bin/env bash
# Runs the crypto benchmarks against OpenSSL and prints the speed ratios.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release >/dev/null
out="build/release/crypto_bench.json"
build/release/bench/crypto_bench --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true > "$out"
python3 bench/ratios.py "$out"
