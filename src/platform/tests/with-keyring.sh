#!/bin/sh
# Runs a command on a private session bus with an unlocked GNOME Keyring as its Secret
# Service, in a temporary HOME that is removed afterwards. The bus and the keyring daemon end
# with the command.
#
# The bus starts no service by activation: the daemon started here is the only Secret Service
# the command can reach, and the one process to end afterwards. The daemon runs in the
# foreground as a child of this script and closes its standard output once it serves the
# Secret Service, so the wait for it ends on that, not on a poll.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# Under ThreadSanitizer the tsan test preset names the project's suppressions; the listing of
# the tests while building runs without the preset's environment, so it gets the same file.
: "${TSAN_OPTIONS:=suppressions=$here/../../../tests/support/sanitizers/tsan.supp}"
export TSAN_OPTIONS
# How long the keyring daemon may take to serve the Secret Service (seconds); past it the
# command is not run and the wrapper fails, saying so.
: "${QB_KEYRING_START_LIMIT:=30}"
export QB_KEYRING_START_LIMIT
tmp=$(mktemp -d "${TMPDIR:-/tmp}/qb-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/runtime"
chmod 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_RUNTIME_DIR="$tmp/runtime"
export XDG_DATA_HOME="$tmp/home/.local/share" XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_CACHE_HOME="$tmp/home/.cache"
unset DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL
cat >"$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=$tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
printf "%s" test-password >"$tmp/password"
mkfifo "$tmp/ready"
# shellcheck disable=SC2016
dbus-run-session --config-file="$tmp/bus.conf" -- sh -c '
  tmp=$1; shift
  gnome-keyring-daemon --foreground --unlock --components=secrets \
    <"$tmp/password" >"$tmp/ready" 2>"$tmp/keyring.log" &
  keyring=$!
  # End of file on the daemon'\''s standard output: it serves the Secret Service, or it ended.
  ready=0
  timeout "$QB_KEYRING_START_LIMIT" cat "$tmp/ready" >/dev/null && ready=1
  owner=$(dbus-send --session --print-reply=literal --reply-timeout=10000 \
    --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets \
    2>/dev/null) || owner=
  if [ $ready = 0 ] || [ "$(echo $owner)" != "uint32 $keyring" ]; then
    if [ $ready = 0 ]; then
      echo "with-keyring: the keyring daemon did not start within $QB_KEYRING_START_LIMIT s" >&2
    else
      echo "with-keyring: the keyring daemon (pid $keyring) does not own org.freedesktop.secrets" >&2
    fi
    sed "s/^/gnome-keyring-daemon: /" "$tmp/keyring.log" >&2
    kill "$keyring" 2>/dev/null || true
    wait "$keyring" 2>/dev/null || true
    exit 1
  fi
  status=0
  "$@" || status=$?
  kill "$keyring"
  wait "$keyring" || true
  exit $status
' with-keyring "$tmp" "$@"
