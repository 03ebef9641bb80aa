#!/bin/sh
# Runs a command where no Secret Service can answer: the session bus address points where
# nothing listens, and HOME is a new empty folder (removed afterwards).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# Under ThreadSanitizer, GLib's own thread hand-offs are not visible (see the file).
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$here/glib.tsan-suppressions"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qb-nosecret.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp"
export XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_CACHE_HOME="$tmp/home/.cache"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus-here"
unset DISPLAY WAYLAND_DISPLAY
"$@"
