#!/bin/sh
# Runs a command in a GNOME Shell session, on the private session bus of with-display.sh (which
# also gives the temporary HOME and runtime folder), with a private bus standing in for the
# system bus, as GNOME Shell will not start without one:
#
#   with-gnome-shell.sh COMMAND...            Debian's gnome-shell as the X11 window and
#                                             compositing manager of with-display.sh's X server
#   with-gnome-shell.sh --wayland COMMAND...  gnome-shell as a headless Wayland compositor (one
#                                             virtual 1280 x 1024 monitor) with its Xwayland:
#                                             the command gets WAYLAND_DISPLAY, and DISPLAY names
#                                             Xwayland's display
#
# The shell starts as a first login's does, but without the welcome tour and with the overview
# closed, so that the keyboard goes to the windows. When the command ends, the shell (and its
# Xwayland) and that bus are stopped; with-display.sh ends the rest.
#
# Its log is kept in the file QB_GNOME_SHELL_LOG names (by default in the temporary folder,
# removed with it). A listing of a test binary's tests (--gtest_list_tests) runs without the
# shell.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ "${QB_IN_GNOME_DISPLAY:-}" != 1 ]; then
  QB_IN_GNOME_DISPLAY=1 exec "$here/with-display.sh" "$0" "$@"
fi
unset QB_IN_GNOME_DISPLAY
session=x11
if [ "${1:-}" = --wayland ]; then
  session=wayland
  shift
fi
for arg in "$@"; do
  if [ "$arg" = --gtest_list_tests ]; then exec "$@"; fi
done

state="$XDG_RUNTIME_DIR/gnome-shell"
mkdir -p "$state"
log=${QB_GNOME_SHELL_LOG:-$state/gnome-shell.log}
shell_pid=
bus_pid=
stop() {
  for pid in $shell_pid $bus_pid; do
    kill -TERM "$pid" 2>/dev/null || continue
    i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap stop EXIT
trap 'exit 143' TERM INT HUP

# The system bus: nothing on it (no logind, no accounts, no polkit) and nothing started on demand;
# the shell does without what it asks there.
cat >"$state/system-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$state/system-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$state/system-bus.conf" --nofork --nopidfile 2>>"$log" &
bus_pid=$!
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$state/system-bus"

export XDG_SESSION_TYPE=$session XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome
# No welcome tour (its dialog would hold the keyboard).
gsettings set org.gnome.shell welcome-dialog-last-shown-version "'999'"
if [ "$session" = wayland ]; then
  # Its own displays: Wayland in the private runtime folder, X11 the first free number.
  env -u DISPLAY gnome-shell --headless --wayland --wayland-display=wayland-qb \
    --virtual-monitor 1280x1024 --sm-disable >>"$log" 2>&1 &
else
  gnome-shell --x11 --replace --sm-disable >>"$log" 2>&1 &
fi
shell_pid=$!

shell_property() {
  gdbus call --session --timeout 2 --dest org.gnome.Shell --object-path /org/gnome/Shell \
    --method org.freedesktop.DBus.Properties."$@" 2>/dev/null
}
# Ready when its start-up is complete (it says so in its log; the overview it starts in is open
# by then), then out of that overview.
i=0
until grep -q "GNOME Shell started at" "$log" 2>/dev/null; do
  if ! kill -0 "$shell_pid" 2>/dev/null || [ $i -ge 600 ]; then
    echo "with-gnome-shell: GNOME Shell did not start; its log:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
  i=$((i + 1))
done
if [ "$session" = wayland ]; then
  # "Using public X11 display :1, (using :2 for managed services)"
  x=$(sed -n 's/.*Using public X11 display \(:[0-9]*\),.*/\1/p' "$log" | head -n 1)
  if [ -z "$x" ]; then
    echo "with-gnome-shell: GNOME Shell started no Xwayland; its log:" >&2
    cat "$log" >&2
    exit 1
  fi
  export DISPLAY="$x" WAYLAND_DISPLAY=wayland-qb
  # Xwayland starts when the first X client comes, and lets in those with the shell's key.
  for auth in "$XDG_RUNTIME_DIR"/.mutter-Xwaylandauth.*; do export XAUTHORITY="$auth"; done
  i=0
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
    if [ $i -ge 300 ]; then
      echo "with-gnome-shell: Xwayland did not answer on $DISPLAY" >&2
      exit 1
    fi
    sleep 0.1
    i=$((i + 1))
  done
fi
i=0
until [ "$(shell_property Get org.gnome.Shell OverviewActive)" = "(<false>,)" ]; do
  if [ $i -ge 300 ]; then
    echo "with-gnome-shell: the overview did not close" >&2
    exit 1
  fi
  shell_property Set org.gnome.Shell OverviewActive '<false>' >/dev/null || true
  sleep 0.1
  i=$((i + 1))
done

status=0
"$@" || status=$?
exit "$status"
