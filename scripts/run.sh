#!/usr/bin/env bash
# The main job. Builds the release flavour, then:
# - with a display (X11, or XWayland's DISPLAY): plugs in an emulated USB
#   stick (a 256 MiB image on a loop device) and starts the window `sarvo`,
#   the installed program as one file (build/release/bin/sarvo); the stick
#   is pulled out again when the window ends;
# - without one: runs `sarvoctl demo` (plugs in an emulated stick, converts
#   it, adds, formats and mounts an encrypted partition, writes and reads
#   files, mounts it again, shows that the raw image holds no plaintext),
#   then a short tour of the window under Xvfb (convert, create a partition,
#   mount, write, unmount, an image) that saves screenshots and prints where.
# Needs root (loop devices, mounts): it asks through sudo.
# usage: scripts/run.sh [--gui|--tour] [demo arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

mode=auto
built=0
args=()
for a in "$@"; do
  case "$a" in
    --gui) mode=gui ;;
    --tour) mode=tour ;;
    --built) built=1 ;;
    *) args+=("$a") ;;
  esac
done

if [ "$built" -eq 0 ]; then
  scripts/build.sh release >/dev/null
fi
if [ "$(id -u)" -ne 0 ]; then
  # The window needs the desktop user's X authority as root.
  export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
  pass=(--built)
  [ "$mode" = auto ] || pass+=("--$mode")
  exec sudo --preserve-env=DISPLAY,XAUTHORITY,LANG,LANGUAGE,LC_ALL,LC_MESSAGES \
    "$0" "${pass[@]}" "${args[@]}"
fi

build=build/release
ctl=$build/tools/sarvoctl
app=$build/bin/sarvo
if [ ! -x "$app" ]; then
  echo "run: $app was not built (scripts/setup.sh installs the front-end's libraries)" >&2
  exit 1
fi

have_display() {
  [ -n "${DISPLAY:-}" ] && command -v xdotool >/dev/null && xdotool getdisplaygeometry >/dev/null 2>&1
}

if [ "$mode" = auto ]; then
  if have_display; then mode=gui; else mode=tour; fi
fi

if [ "$mode" = gui ]; then
  if ! have_display; then
    echo "run: no X display to show the window on (DISPLAY=${DISPLAY:-})" >&2
    exit 1
  fi
  folder=/var/tmp/sarvo-run
  image=$folder/stick.img
  mkdir -p "$folder"
  if ! "$ctl" list --json | grep -q "\"stable\":\"$image\""; then
    if [ -f "$image" ]; then
      "$ctl" stick-attach "$image" >/dev/null
    else
      "$ctl" stick-create "$image" --size 256M >/dev/null
    fi
  fi
  echo "run: an emulated stick ($image) is plugged in; starting $app"
  status=0
  "$app" || status=$?
  "$ctl" stick-detach "$image" >/dev/null 2>&1 || true
  exit $status
fi

"$ctl" demo "${args[@]}"
echo
echo "run: a short tour of the window under Xvfb"
for tool in Xvfb openbox xdotool import; do
  if ! command -v $tool >/dev/null; then
    echo "run: $tool is missing (scripts/setup.sh installs it); no tour" >&2
    exit 1
  fi
done
shots=$PWD/$build/tour
python3 tests/shell/gui_front_test.py tour --app "$app" --sarvoctl "$ctl" --shots "$shots"
