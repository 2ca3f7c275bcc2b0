#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the fuzzers and the
# benchmarks need, then the front-end's web libraries from npm (by the
# lockfile). Does nothing when they are all present.
set -euo pipefail

packages=(
  build-essential cmake g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev            # OpenSSL: test and benchmark oracle only
  libargon2-dev         # Argon2id: the memory-hard password derivation of new records
  clang libclang-rt-14-dev  # libFuzzer targets
  libfuse3-dev fuse3 libblkid-dev  # virtual disks: FUSE file, probing volumes
  e2fsprogs fio         # file systems on virtual disks; I/O verification
  dosfstools            # vfat volumes mounted for their owner (tests)
  linux-perf            # profiles of the virtual disks' I/O path (bench)
  liburing-dev          # io_uring: the FUSE ceiling prototype (bench)
  libzip-dev            # the shell's ZIP plug-in and its bundle
  libcurl4-openssl-dev nettle-dev  # the shell's http and analytics plug-ins; hash
  python3 openssl        # openssl: certificates of the local HTTPS test servers
  libglib2.0-dev        # gio-2.0: the daemon asks polkit on the system bus
  libgtk-3-dev libwebkit2gtk-4.1-dev  # the shell sarvo
  xvfb xauth openbox xdotool imagemagick python3-gi gir1.2-gtk-3.0  # its GUI tests
  wmctrl x11-utils dbus-bin dbus-daemon  # window plug-in GUI tests: wmctrl, xprop, xwininfo, dbus-monitor
  libxtst-dev           # the shell's synthetic clicks (XTest)
  weston                # the window under Wayland: weston's headless back end in a GUI test
  x11-xkb-utils  # tray and hot-key GUI tests: setxkbmap (a private session bus as above)
  at-spi2-core gir1.2-atspi-2.0  # front-end error-language GUI test: message box texts over AT-SPI
  libxext-dev           # the system plug-in: the monitor off through DPMS
  python3-dbusmock desktop-file-utils  # its tests: logind stand-in, shortcuts; polkit stand-in
  fonts-wqy-microhei fonts-dejavu-core  # the page's Chinese and Latin texts
  lintian bash-completion  # the Debian package and its checks (desktop-file-utils above)
)

missing=()
# The front-end's web libraries come with npm; a machine whose nodejs already
# carries npm keeps it.
command -v npm >/dev/null 2>&1 || missing+=(npm)
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# jquery, handlebars, slimscroll and Bootstrap 2 as published, exactly as the
# lockfile says; the build copies the files the page loads into the bundle.
cd "$(dirname "$0")/.."
if ! cmp -s package-lock.json node_modules/.sarvo-lock 2>/dev/null; then
  echo "setup: npm ci (the front-end's web libraries)"
  npm ci --no-audit --no-fund --loglevel=error >/dev/null
  cp package-lock.json node_modules/.sarvo-lock
fi
