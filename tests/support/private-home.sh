# Sourced by the display launchers, after they set `home_prefix`: a temporary folder `tmp`
# (removed when the launcher exits) holding the HOME, the XDG folders and the XDG_RUNTIME_DIR of
# the run. GUI tests run with their accessibility bridge off unless they turn it on for an
# application of theirs.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/${home_prefix:-qb-home}.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime"
export XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_CACHE_HOME="$tmp/home/.cache" XDG_STATE_HOME="$tmp/home/.local/state"
export NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS
