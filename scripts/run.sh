#!/usr/bin/env bash
# The main job: builds the release flavour and runs the formats demo, which
# creates an encrypted SVF image, writes and reads it back, and shows that
# the image file holds no plaintext.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release >/dev/null
build/release/tools/sarvo-svf-demo "$@"
