#!/bin/sh
# Runs a command on a private session bus with an unlocked GNOME Keyring as its Secret
# Service, in a temporary HOME that is removed afterwards. The bus and the keyring daemon end
# with the command.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# Under ThreadSanitizer the tsan test preset names the project's suppressions; the listing of
# the tests while building runs without the preset's environment, so it gets the same file.
: "${TSAN_OPTIONS:=suppressions=$here/../../../tests/support/sanitizers/tsan.supp}"
export TSAN_OPTIONS
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qb-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime"
export XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_CACHE_HOME="$tmp/home/.cache"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
# shellcheck disable=SC2016
dbus-run-session -- sh -c '
  printf "%s" test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  # Wait until the keyring owns its bus name, so the test never starts a second one by
  # activation while the first is still coming up.
  i=0
  while [ $i -lt 100 ] && ! dbus-send --session --print-reply --dest=org.freedesktop.DBus \
      /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets \
      2>/dev/null | grep -q "boolean true"; do
    sleep 0.1; i=$((i + 1))
  done
  status=0
  "$@" || status=$?
  # End every keyring daemon of this private session (they hold our output open otherwise).
  for env in /proc/[0-9]*/environ; do
    pid=${env#/proc/}; pid=${pid%/environ}
    if tr "\0" "\n" 2>/dev/null <"$env" | grep -qx "XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR"; then
      case $(cat "/proc/$pid/comm" 2>/dev/null) in gnome-keyring-d*) kill "$pid" 2>/dev/null ;; esac
    fi
  done
  exit $status
' with-keyring "$@"
