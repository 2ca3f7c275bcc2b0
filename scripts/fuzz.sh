#!/usr/bin/env bash
# Runs each libFuzzer target for a while (default 20 s; FUZZ_SECONDS sets it).
# Corpora are kept in build/fuzz-corpus so longer runs build on shorter ones;
# a crashing input is saved in build/fuzz-artifacts and fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
scripts/build.sh fuzz >/dev/null
mkdir -p build/fuzz-artifacts
status=0
for target in fuzz_parse_header fuzz_parse_dpt fuzz_svf_open fuzz_command_dispatch; do
  corpus="build/fuzz-corpus/$target"
  log="build/fuzz-artifacts/$target.log"
  mkdir -p "$corpus"
  if "build/fuzz/fuzz/$target" -max_total_time="$seconds" -rss_limit_mb=4096 \
      -artifact_prefix="build/fuzz-artifacts/$target-" "$corpus" >"$log" 2>&1; then
    echo "fuzz: $target: $(grep -E '^Done' "$log" | tail -1)"
  else
    echo "fuzz: $target FAILED; input saved under build/fuzz-artifacts:" >&2
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" >&2 || tail -20 "$log" >&2
    status=1
  fi
done
exit $status
