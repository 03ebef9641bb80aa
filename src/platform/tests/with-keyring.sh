#!/bin/sh
# Runs a command on a private session bus with an unlocked GNOME Keyring as its Secret
# Service, in a temporary HOME that is removed afterwards. The bus and the keyring daemon end
# with the command.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# Under ThreadSanitizer, GLib's own thread hand-offs are not visible (see the file).
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$here/glib.tsan-suppressions"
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
  printf "%s" test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  "$@"
' with-keyring "$@"
