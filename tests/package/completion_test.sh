#!/usr/bin/env bash
# sarvoctl's bash completion against the built sarvoctl: commands and
# options from its help, file names where a file goes, and (as root, on an
# emulated stick in a folder of its own) disk and volume names.
# usage: completion_test.sh SARVOCTL COMPLETION_FILE
set -o pipefail
ctl="$1"
if [ ! -r /usr/share/bash-completion/bash_completion ]; then
  echo "skipped: bash-completion is not installed"
  exit 77
fi
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1090
source "$2"

work="$(mktemp -d /tmp/sarvo-completion-XXXXXX)"
stick=""
cleanup() {
  [ -n "$stick" ] && "$ctl" stick-detach "$stick" >/dev/null 2>&1
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
failures=0

# The completions offered for LINE (the word after its last space is the
# one being typed), one a line, sorted.
complete_line() {
  local line="$ctl $1"
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$line"
  COMP_POINT=${#line}
  COMPREPLY=()
  _sarvoctl "$ctl" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort -u
}

# expect LINE WORD...: each WORD is offered; "!WORD": it is not.
expect() {
  local line="$1" got word
  shift
  got="$(complete_line "$line")"
  for word in "$@"; do
    if [[ $word == !* ]]; then
      grep -qxF -- "${word#!}" <<<"$got" || continue
    elif grep -qxF -- "$word" <<<"$got"; then
      continue
    fi
    echo "FAILED: '$line' -> expected $word, got: $(tr '\n' ' ' <<<"$got")" >&2
    failures=$((failures + 1))
  done
}

touch "$work/image-one.img"
expect "" list mount stick-create header-restore demo
expect "st" stick-create stick-attach stick-detach '!list'
expect "--" --yes --json --password-fd --help
expect "--yes mo" mount
expect "mount x --" --letter --read-only --fsck --no-fsck --help
expect "list --" --json --names
expect "stick-create $work/image-" "$work/image-one.img"
expect "header-restore d --from $work/image-" "$work/image-one.img"
expect "mount x --letter " '!--letter'
expect "svf-mount $work/ima" "$work/image-one.img"

if [ "$(id -u)" -eq 0 ] && [ -e /dev/loop-control ]; then
  export SARVO_CONTROL="$work/control" SARVO_STATE_DIR="$work/state" \
    SARVO_DRIVES_ROOT="$work/drives" SARVO_DRIVER_DIR="$work/lib" \
    SARVO_EMULATED_DIR="$work/emulated"
  stick="$("$ctl" stick-create "$work/stick.img" --size 48M 2>/dev/null)"
  if [ -z "$stick" ]; then
    echo "FAILED: no emulated stick" >&2
    exit 1
  fi
  "$ctl" convert "$stick" --yes >/dev/null 2>&1
  printf 'Completion-pw-1\n' | "$ctl" --password-fd 0 add "$stick" --size 16M >/dev/null 2>&1
  expect "mount " "$stick:1" "!$stick"
  expect "convert " "$stick" "$work/stick.img" "!$stick:1"
  expect "add " "$stick" "$stick:1"
  expect "eject " "$stick" "$work/stick.img"
  expect "mount ${stick:0:3}" "$stick:1"
  expect "mount $stick:1 " "!$stick:1"
else
  echo "disk and volume names not checked: needs root and loop devices"
fi

if [ "$failures" -ne 0 ]; then
  exit 1
fi
echo "completion: all offered as expected"
