#!/usr/bin/env bash
# The main job: builds the release flavour and runs `sarvoctl demo`, which
# plugs in an emulated USB stick, converts it into an encrypted disk, adds,
# formats and mounts an encrypted partition, writes and reads files, mounts
# it again, and shows that the raw image holds no plaintext. Needs root (it
# attaches loop devices and mounts); extra arguments go to the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release >/dev/null
if [ "$(id -u)" -ne 0 ]; then
  exec sudo build/release/tools/sarvoctl demo "$@"
fi
exec build/release/tools/sarvoctl demo "$@"
