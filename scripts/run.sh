#!/usr/bin/env bash
# The main job. Builds the release flavour, then:
# - with a display (X11, Wayland or XWayland): plugs in an emulated USB
#   stick (a 256 MiB image on a loop device) and starts the window `sarvo`,
#   the installed program as one file (build/release/bin/sarvo), as the
#   person who runs this script (never as root); the stick is pulled out
#   again when the window ends. Only the daemon and the stick need root:
#   they are asked for through sudo;
# - without one: runs `sarvoctl demo` (plugs in an emulated stick, converts
#   it, adds, formats and mounts an encrypted partition, writes and reads
#   files, mounts it again, shows that the raw image holds no plaintext),
#   then a short tour of the window under Xvfb (convert, create a partition,
#   mount, write, unmount, an image) that saves screenshots and prints where;
#   this needs root (loop devices, mounts, the tour's test user): it asks
#   through sudo.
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

build=build/release
ctl=$build/tools/sarvoctl
app=$build/bin/sarvo
daemon=$build/driver/sarvod
if [ ! -x "$app" ]; then
  echo "run: $app was not built (scripts/setup.sh installs the front-end's libraries)" >&2
  exit 1
fi

have_display() {
  { [ -n "${DISPLAY:-}" ] && command -v xdotool >/dev/null && xdotool getdisplaygeometry >/dev/null 2>&1; } ||
    [ -n "${WAYLAND_DISPLAY:-}" ]
}

if [ "$mode" = auto ]; then
  if have_display; then mode=gui; else mode=tour; fi
fi

# The pid of the daemon answering on its default socket, or nothing.
daemon_pid() {
  python3 - <<'PY' 2>/dev/null
import socket, struct
s = socket.socket(socket.AF_UNIX)
try:
    s.connect('/run/sarvo/control')
    print(struct.unpack('3i', s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0])
except OSError:
    pass
PY
}

if [ "$mode" = gui ]; then
  if ! have_display; then
    echo "run: no display to show the window on (DISPLAY=${DISPLAY:-}, WAYLAND_DISPLAY=${WAYLAND_DISPLAY:-})" >&2
    exit 1
  fi
  if [ "$(id -u)" -eq 0 ]; then
    echo "run: start the window as yourself, not as root: only the daemon and the stick need" \
         "root, and this script asks for them through sudo" >&2
    exit 1
  fi
  # The daemon's socket is for its group: sarvo when you are a member, else
  # your own primary group (this run only).
  group=sarvo
  if ! id -nG | tr ' ' '\n' | grep -qx sarvo; then
    group="$(id -gn)"
    echo "run: you are not in the group sarvo; the daemon serves the group $group for this run"
  fi
  # polkit decides what needs an administrator's password; it knows the
  # daemon's actions only from their file (the package installs it).
  policy=/usr/share/polkit-1/actions/org.sarvo.sarvod.policy
  if [ -d /usr/share/polkit-1/actions ] && [ ! -f "$policy" ]; then
    echo "run: installing the daemon's polkit actions ($policy)"
    sudo install -m 0644 packaging/org.sarvo.sarvod.policy "$policy"
  fi
  started=0
  if [ -z "$(daemon_pid)" ]; then
    echo "run: starting the daemon as root (sudo)"
    sudo "$daemon" --group "$group"
    started=1
  fi
  folder=/var/tmp/sarvo-run
  image=$folder/stick.img
  sudo mkdir -p "$folder"
  if [ -z "$(sudo losetup -j "$image" 2>/dev/null)" ]; then
    if sudo test -f "$image"; then
      sudo "$ctl" stick-attach "$image" >/dev/null
    else
      sudo "$ctl" stick-create "$image" --size 256M >/dev/null
    fi
  fi
  echo "run: an emulated stick ($image) is plugged in; starting $app as $(id -un)"
  status=0
  "$app" || status=$?
  sudo "$ctl" stick-detach "$image" >/dev/null 2>&1 || true
  pid="$(daemon_pid)"
  if [ "$started" -eq 1 ] && [ -n "$pid" ]; then
    sudo kill -TERM "$pid" || true
  fi
  exit $status
fi

if [ "$(id -u)" -ne 0 ]; then
  pass=(--built)
  [ "$mode" = auto ] || pass+=("--$mode")
  exec sudo --preserve-env=LANG,LANGUAGE,LC_ALL,LC_MESSAGES "$0" "${pass[@]}" "${args[@]}"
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
python3 tests/shell/gui_front_test.py tour --app "$app" --sarvoctl "$ctl" --sarvod "$daemon" \
  --shots "$shots"
