#!/usr/bin/env bash
# A person (a test user in the daemon's group, not root) mounts and unmounts
# an encrypted partition with sarvoctl against the root daemon, with no
# pkexec or other elevation; the same person's layout change (delete) is
# refused, as polkit is not on the bus and the group alone never grants one.
# Root prepares an emulated stick (convert, add). The user, its group when
# made here, the daemon, the stick and the folder are removed after. Exit 77
# without root, useradd, FUSE or loop devices.
# usage: person_mount_test.sh SARVOCTL SARVOD [GROUP]   (a test group without GROUP)
set -uo pipefail
ctl="$(realpath "$1")"
daemon="$(realpath "$2")"
group="${3:-}"
if [ "$(id -u)" -ne 0 ] || ! command -v useradd >/dev/null || ! command -v setpriv >/dev/null ||
    [ ! -e /dev/loop-control ] || [ ! -w /dev/fuse ]; then
  echo "person mount test skipped: needs root, useradd, setpriv, FUSE and loop devices"
  exit 77
fi

failures=0
fail() { echo "person mount test FAILED: $*" >&2; failures=$((failures + 1)); }

work="$(mktemp -d /tmp/sarvo-person-XXXXXX)"
chmod 755 "$work"
made_group=""
user=""
stick=""
export SARVO_CONTROL="$work/run/control" SARVO_STATE_DIR="$work/run" \
  SARVO_DRIVES_ROOT="$work/run/drives" SARVO_EMULATED_DIR="$work/run/emulated" \
  SARVO_DRIVER_DIR="$work/lib" SARVO_FS_TYPE=ext4 LANG=C

daemon_pid() {
  python3 - "$SARVO_CONTROL" <<'PY' 2>/dev/null
import socket, struct, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sys.argv[1])
    print(struct.unpack('3i', s.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0])
except OSError:
    pass
PY
}

cleanup() {
  if [ -n "$user" ]; then
    pkill -KILL -U "$user" 2>/dev/null || true
    userdel "$user" 2>/dev/null || true
  fi
  [ -n "$stick" ] && "$ctl" stick-detach "$stick" >/dev/null 2>&1
  pid="$(daemon_pid)"
  if [ -n "$pid" ]; then
    kill -TERM "$pid"
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  [ -n "$made_group" ] && groupdel "$made_group" 2>/dev/null
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

if [ -z "$group" ]; then
  made_group="sarvopg$RANDOM"
  groupadd "$made_group" || { echo "groupadd failed" >&2; exit 1; }
  group="$made_group"
fi
user="sarvopu$RANDOM"
useradd -M -U -s /usr/sbin/nologin -G "$group" "$user" || { echo "useradd failed" >&2; user=""; exit 1; }
uid="$(id -u "$user")"

# The daemon as the system runs it, installed in its own drivers folder (so
# root's sarvoctl uses it and leaves it running), without polkit on the bus.
mkdir -p "$work/lib"
cp "$daemon" "$work/lib/sarvod"
printf 'BinaryPath=%s\nDeleteFlag=0\n' "$work/lib/sarvod" > "$work/lib/Sarvo.service"
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/no-bus" "$work/lib/sarvod" --control "$SARVO_CONTROL" \
  --state-dir "$SARVO_STATE_DIR" --drives-root "$SARVO_DRIVES_ROOT" --group "$group" \
  --emulated-dir "$SARVO_EMULATED_DIR" || { echo "the daemon did not start" >&2; exit 1; }

# Root: a stick with one encrypted partition.
stick="$("$ctl" stick-create "$work/stick.img" --size 64M | awk '{print $1}')"
[ -n "$stick" ] || { echo "stick-create failed" >&2; exit 1; }
"$ctl" --yes convert "$stick" >/dev/null || { echo "convert failed" >&2; exit 1; }
printf 'Person-pw-1\nPerson-pw-1\n' | "$ctl" --password-fd 0 add "$stick" --size 20M --format \
  >/dev/null || { echo "add failed" >&2; exit 1; }
"$ctl" unmount "$stick:1" >/dev/null 2>&1

# Stands in for pkexec: it only notes that it was asked.
printf '#!/bin/sh\necho "$@" >> %s/elevated\n' "$work" > "$work/elevate"
chmod 755 "$work/elevate"

# sarvoctl as the person: its own environment, nothing of root's.
as_person() {
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work" LANG=C SARVO_CONTROL="$SARVO_CONTROL" \
    SARVO_STATE_DIR="$SARVO_STATE_DIR" SARVO_DRIVES_ROOT="$SARVO_DRIVES_ROOT" \
    SARVO_EMULATED_DIR="$SARVO_EMULATED_DIR" SARVO_DRIVER_DIR="$SARVO_DRIVER_DIR" \
    SARVO_ELEVATE_COMMAND="$work/elevate" \
    setpriv --reuid="$user" --regid="$user" --init-groups "$ctl" "$@"
}
mount_point() {
  "$ctl" list --json | python3 -c '
import json, sys
for d in json.load(sys.stdin)["disks"]:
    if d["disk"] == sys.argv[1]:
        print(d["volumes"][0]["mountPoint"] or "")' "$stick"
}

out="$(printf 'Person-pw-1\n' | as_person --password-fd 0 mount "$stick:1" 2>&1)" ||
  fail "the person's mount: $out"
point="$(mount_point)"
case "$point" in
  "$SARVO_DRIVES_ROOT/$uid/"*) ;;
  *) fail "not mounted in the person's folder: '$point'" ;;
esac
out="$(as_person unmount "$stick:1" 2>&1)" || fail "the person's unmount: $out"
[ -z "$(mount_point)" ] || fail "still mounted after the person's unmount"
volumes_before="$("$ctl" list --json | python3 -c '
import json, sys
print(sum(len(d["volumes"]) for d in json.load(sys.stdin)["disks"] if d["disk"] == sys.argv[1]))' "$stick")"
if out="$(as_person --yes delete "$stick:1" 2>&1)"; then
  fail "the person deleted a partition with the group alone: $out"
fi
volumes="$("$ctl" list --json | python3 -c '
import json, sys
print(sum(len(d["volumes"]) for d in json.load(sys.stdin)["disks"] if d["disk"] == sys.argv[1]))' "$stick")"
[ "$volumes" = "$volumes_before" ] || fail "the person changed the layout: $volumes_before -> $volumes volumes"
[ ! -e "$work/elevated" ] || fail "sarvoctl asked for elevation: $(cat "$work/elevated")"

if [ "$failures" -ne 0 ]; then
  echo "person mount test: $failures failure(s)" >&2
  exit 1
fi
echo "person mount test: a member mounted and unmounted without elevation; layout refused"
