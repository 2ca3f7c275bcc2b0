#!/usr/bin/env bash
# The Debian package on this machine: lintian finds no error; it installs,
# the installed sarvoctl runs (--help, demo, a listing through the
# installed daemon and its service record, and a member of the group sarvo
# mounting and unmounting as itself), the installed files stay as
# shipped, and the purge leaves no file of the package behind. The package
# is purged whatever happens. Needs root and dpkg (exit 77 without them);
# refuses to run while a sarvo package is installed already.
# usage: tests/package/install_test.sh PACKAGE.deb
set -uo pipefail
deb="$(realpath "$1")"
if [ "$(id -u)" -ne 0 ] || ! command -v dpkg >/dev/null || ! command -v apt-get >/dev/null; then
  echo "install test skipped: needs root, dpkg and apt-get"
  exit 77
fi
if dpkg-query -W -f='${Status}' sarvo 2>/dev/null | grep -q "installed"; then
  echo "install test: a sarvo package is installed already; not touching it" >&2
  exit 1
fi

failures=0
fail() { echo "install test FAILED: $*" >&2; failures=$((failures + 1)); }
step() { echo "==> $*"; }

work="$(mktemp -d /tmp/sarvo-package-test-XXXXXX)"
group_before=0
getent group sarvo >/dev/null && group_before=1
# Every path with "sarvo" in its name in the system folders, before.
scan() {
  find /etc /usr /lib /var /opt -xdev \( -path /var/lib/dpkg -o -path /var/cache -o -path /var/log \
    -o -path /var/tmp \) -prune -o -iname '*sarvo*' -print 2>/dev/null | sort
}
scan > "$work/before"

cleanup() {
  if dpkg-query -W -f='${Status}' sarvo 2>/dev/null | grep -q "installed\|config-files"; then
    dpkg --purge sarvo >/dev/null 2>&1 || echo "install test: purge during cleanup failed" >&2
  fi
  if [ "$group_before" -eq 0 ] && getent group sarvo >/dev/null; then
    # The package keeps its system group (as Debian does); this test made it.
    groupdel sarvo 2>/dev/null || true
  fi
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT

step "lintian"
if command -v lintian >/dev/null; then
  report="$(lintian --fail-on error "$deb" 2>&1)"
  status=$?
  grep -v "running with root privileges" <<<"$report"
  [ "$status" -eq 0 ] || fail "lintian reports errors"
else
  fail "lintian is not installed"
fi

step "install $deb"
if ! apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "$deb" \
    >"$work/apt.log" 2>&1; then
  cat "$work/apt.log" >&2
  fail "the package does not install"
  exit 1
fi
dpkg -L sarvo | sort > "$work/files"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
libdir="/usr/lib/$multiarch/sarvo"
for f in /usr/bin/sarvo /usr/bin/sarvoctl "$libdir/sarvod" "$libdir/Sarvo.service" \
    "$libdir/webext/libsarvo_webext.so" /lib/systemd/system/sarvod.service \
    /lib/systemd/system/sarvod.socket /usr/share/applications/sarvo.desktop \
    /usr/share/icons/hicolor/scalable/apps/sarvo.svg \
    /usr/share/polkit-1/actions/org.sarvo.shell.policy \
    /usr/share/polkit-1/actions/org.sarvo.sarvod.policy /usr/share/man/man1/sarvoctl.1.gz \
    /usr/share/bash-completion/completions/sarvoctl /usr/share/doc/sarvo/copyright; do
  [ -e "$f" ] || fail "$f is not installed"
done
gid="$(getent group sarvo | cut -d: -f3)"
[ -n "$gid" ] && [ "$gid" -lt 1000 ] || fail "no system group sarvo (gid '$gid')"

step "installed sarvoctl --help"
help="$(/usr/bin/sarvoctl --help)" || fail "sarvoctl --help exits non-zero"
grep -q "SARVO_DRIVER_DIR .*\[$libdir\]" <<<"$help" || fail "the installed sarvoctl does not expect its daemon in $libdir"
zcat /usr/share/man/man1/sarvoctl.1.gz | grep -q '^\.SH COMMANDS' || fail "the manual page has no commands"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate /usr/share/applications/sarvo.desktop || fail "desktop-file-validate"
fi
for policy in org.sarvo.shell.policy org.sarvo.sarvod.policy; do
  xmllint --noout "/usr/share/polkit-1/actions/$policy" 2>/dev/null ||
    python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' \
      "/usr/share/polkit-1/actions/$policy" || fail "the polkit action $policy is not XML"
done
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no /lib/systemd/system/sarvod.socket \
    /lib/systemd/system/sarvod.service || fail "systemd-analyze verify of the units"
fi
python3 - /usr/bin/sarvo <<'PY' || fail "the installed sarvo carries no disk plug-in"
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
print("bundle:", len(names), "entries")
sys.exit(0 if "plugins/libSarvoWK.so" in names else 1)
PY

step "installed sarvoctl demo"
/usr/bin/sarvoctl demo --dir "$work/demo" || fail "sarvoctl demo"

step "installed sarvo shows the disks (the front-end's list case, as a person, on its own display)"
front_test="$(dirname "$0")/../shell/gui_front_test.py"
if [ -f "$front_test" ]; then
  shots="${SARVO_PACKAGE_SHOTS:-$work/shots}"  # where its screenshots go
  mkdir -p "$shots"
  python3 "$front_test" list --app /usr/bin/sarvo --sarvoctl /usr/bin/sarvoctl \
    --sarvod "$libdir/sarvod" --shots "$shots"
  status=$?
  if [ "$status" -eq 77 ]; then
    echo "(no display to run it on)"
  elif [ "$status" -ne 0 ]; then
    fail "the installed sarvo does not list the disks"
  fi
fi

step "installed daemon through its service record (own socket and folders)"
# No systemd here: the record's daemon is spawned as the plug-in's own and
# stopped after the command; the installed files are not written.
export SARVO_CONTROL="$work/run/control" SARVO_STATE_DIR="$work/run" \
  SARVO_DRIVES_ROOT="$work/run/drives" SARVO_EMULATED_DIR="$work/run/emulated"
if [ -d /run/systemd/system ]; then
  echo "(systemd runs: the unit serves /run/sarvo/control; this step uses its own socket)"
fi
/usr/bin/sarvoctl list --names >/dev/null || fail "sarvoctl list through the installed daemon"
python3 - "$SARVO_CONTROL" <<'PY' && fail "a daemon still answers on $SARVO_CONTROL"
import socket, sys
s = socket.socket(socket.AF_UNIX)
try:
    s.connect(sys.argv[1])
except OSError:
    sys.exit(1)
PY
unset SARVO_CONTROL SARVO_STATE_DIR SARVO_DRIVES_ROOT SARVO_EMULATED_DIR

step "a member of the group sarvo mounts and unmounts with the installed sarvoctl, no pkexec"
bash "$(dirname "$0")/person_mount_test.sh" /usr/bin/sarvoctl "$libdir/sarvod" sarvo ||
  fail "a member's mount and unmount through the installed daemon"
changed="$(dpkg --verify sarvo)"
[ -z "$changed" ] || fail "installed files changed: $changed"

step "purge"
dpkg --purge sarvo >"$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "purge"; }
while read -r f; do
  if [ -e "$f" ] && [ ! -d "$f" ]; then fail "$f is still there"; fi
done < "$work/files"
for d in "$libdir" /usr/share/doc/sarvo; do
  [ ! -e "$d" ] || fail "$d is still there"
done
scan > "$work/after"
left="$(comm -13 "$work/before" "$work/after")"
[ -z "$left" ] || fail "left behind: $left"
getent group sarvo >/dev/null || fail "the purge removed the system group"

if [ "$failures" -ne 0 ]; then
  echo "install test: $failures failure(s)" >&2
  exit 1
fi
echo "install test: installed, used and purged cleanly"
