#!/bin/sh
# Runs a command where no Secret Service can answer: the session bus address points where
# nothing listens, and HOME is a new empty folder (removed afterwards).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# Under ThreadSanitizer the tsan test preset names the project's suppressions; the listing of
# the tests while building runs without the preset's environment, so it gets the same file.
: "${TSAN_OPTIONS:=suppressions=$here/../../../tests/support/sanitizers/tsan.supp}"
export TSAN_OPTIONS
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qb-nosecret.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp"
export XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_CACHE_HOME="$tmp/home/.cache"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus-here"
unset DISPLAY WAYLAND_DISPLAY
"$@"
