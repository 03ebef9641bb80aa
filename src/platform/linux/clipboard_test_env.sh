#!/bin/sh
# Runs a command on a private X server (Xvfb) with a temporary HOME and XDG folders that are
# removed afterwards; the X server and the programs the command left on it (xclip) end with it.
set -eu
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qb-clipboard.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime"
export XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_CACHE_HOME="$tmp/home/.cache" XDG_STATE_HOME="$tmp/home/.local/state"
export GDK_BACKEND=x11 NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY DISPLAY DBUS_SESSION_BUS_ADDRESS
# Tests run side by side: each searches for a free display number from its own start.
start=$(( ($$ % 400) * 10 + 4200 ))
status=0
xvfb-run -a -n "$start" -s "-screen 0 640x480x24 -nolisten tcp" \
  dbus-run-session -- "$@" || status=$?
exit "$status"
