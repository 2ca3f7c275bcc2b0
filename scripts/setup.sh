#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the fuzzers and the
# benchmarks need. Does nothing when they are all present.
set -euo pipefail

packages=(
  build-essential cmake g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev            # OpenSSL: test and benchmark oracle only
  clang libclang-rt-14-dev  # libFuzzer targets
  libfuse3-dev fuse3 libblkid-dev  # virtual disks: FUSE file, probing volumes
  e2fsprogs fio         # file systems on virtual disks; I/O verification
  libzip-dev            # the shell's ZIP plug-in and its bundle
  python3
  libgtk-3-dev libwebkit2gtk-4.1-dev  # the shell sarvo
  xvfb xauth openbox xdotool imagemagick python3-gi gir1.2-gtk-3.0  # its GUI tests
  lintian desktop-file-utils bash-completion  # the Debian package and its checks
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
