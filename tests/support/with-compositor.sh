#!/bin/sh
# Runs a command in a Wayland session of its own: a headless compositor (sway or mutter, the
# first argument) that draws on no screen and serves X11 clients through Xwayland, on a private
# session bus, in a temporary HOME, XDG folders and XDG_RUNTIME_DIR that are removed afterwards.
# The command sees what a desktop application sees in such a session: WAYLAND_DISPLAY, DISPLAY
# (the compositor's Xwayland; XAUTHORITY too where the compositor uses one) and
# XDG_SESSION_TYPE=wayland. The output is 1280 x 1024 unless QB_DISPLAY_SIZE says otherwise.
# The compositor, its Xwayland and the bus end with the command, also when the wrapper is sent
# TERM, INT or HUP. The command's standard input is empty.
#
#   tests/support/with-compositor.sh sway|mutter COMMAND [ARGUMENT...]
set -eu
case "${1-}" in
  sway | mutter) ;;
  *)
    echo "usage: $0 sway|mutter COMMAND [ARGUMENT...]" >&2
    exit 2
    ;;
esac

if [ "${QB_COMPOSITOR_TMP-}" = "" ]; then
  home_prefix=qb-compositor
  . "$(dirname "$0")/private-home.sh"
  export QB_COMPOSITOR_TMP="$tmp"
  unset GDK_BACKEND QT_QPA_PLATFORM
  dbus-run-session -- "$0" "$@" &
  bus_pid=$!
  # A signal from outside (a test's time limit) is handed to the session, which ends what it
  # started; then this waits for its end.
  forward() {
    [ -s "$tmp/inner.pid" ] && kill -TERM "$(cat "$tmp/inner.pid")" 2>/dev/null || true
  }
  trap forward TERM INT HUP
  status=0
  wait "$bus_pid" || status=$?
  while kill -0 "$bus_pid" 2>/dev/null; do
    status=0
    wait "$bus_pid" || status=$?
  done
  exit "$status"
fi

# On the private bus from here on.
compositor=$1
shift
tmp=$QB_COMPOSITOR_TMP
unset QB_COMPOSITOR_TMP
echo $$ >"$tmp/inner.pid"
size=${QB_DISPLAY_SIZE:-1280x1024}
log="$tmp/compositor.log"

# The compositor's first client writes the session's addresses and its own process id, then
# waits until it is ended; mutter ends when this client does.
reporter="$tmp/report.sh"
cat >"$reporter" <<EOF
#!/bin/sh
{
  echo "DISPLAY=\${DISPLAY-}"
  echo "WAYLAND_DISPLAY=\${WAYLAND_DISPLAY-}"
  echo "XAUTHORITY=\${XAUTHORITY-}"
  echo "reporter=\$\$"
} >"$tmp/session.part"
mv "$tmp/session.part" "$tmp/session"
exec sleep 2147483647
EOF
chmod +x "$reporter"

case "$compositor" in
  sway)
    width=${size%x*}
    height=${size#*x}
    cat >"$tmp/sway.conf" <<EOF
xwayland force
output HEADLESS-1 resolution ${width}x${height} position 0 0
exec $reporter
EOF
    # sway refuses to start as root; in a user namespace of its own it runs as another user
    # and still reaches every file this user can.
    as_user=""
    [ "$(id -u)" = 0 ] && as_user="unshare --user --map-user=1000 --map-group=1000"
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
      $as_user sway -c "$tmp/sway.conf" >"$log" 2>&1 &
    ;;
  mutter)
    mutter --headless --wayland --virtual-monitor "$size" -- "$reporter" >"$log" 2>&1 &
    ;;
esac
compositor_pid=$!

# The compositor's processes, its own first (Xwayland, the reporter, their children).
tree() {
  echo "$1"
  for child in $(pgrep -P "$1" 2>/dev/null || true); do tree "$child"; done
}
# Running, not only a zombie that is not reaped yet.
alive() {
  kill -0 "$1" 2>/dev/null && [ "$(sed -n 's/^State:[[:space:]]*\(.\).*/\1/p' "/proc/$1/status" 2>/dev/null)" != Z ]
}

# Ends what the session started: each is asked to end, waited for at most 10 s, then killed.
stop() {
  set +e  # every step is taken, whatever the one before answered
  started="${keyboard_pid-} $(tree "$compositor_pid")"
  if [ -s "$tmp/session" ]; then
    started="$started $(sed -n 's/^reporter=//p' "$tmp/session")"
  fi
  for pid in $started; do kill "$pid" 2>/dev/null; done
  for pid in $started; do
    tries=0
    while alive "$pid" && [ "$tries" -lt 100 ]; do
      sleep 0.1
      tries=$((tries + 1))
    done
    alive "$pid" && kill -9 "$pid" 2>/dev/null
  done
}
command_pid=""
trap stop EXIT
# Ended from outside, the command and the session end too.
end_early() {
  trap '' TERM INT HUP
  [ -n "$command_pid" ] && kill -TERM "$command_pid" 2>/dev/null
  exit 143
}
trap end_early TERM INT HUP

# Waits at most 60 s, while the compositor runs, until the command `$1` succeeds; else says what
# did not happen (`$2`) with the compositor's log, and ends.
await() {
  tries=0
  until "$1"; do
    if ! alive "$compositor_pid" || [ "$tries" -ge 600 ]; then
      echo "$0: $2; the log of $compositor:" >&2
      cat "$log" >&2
      exit 1
    fi
    sleep 0.1
    tries=$((tries + 1))
  done
}
session_written() { [ -s "$tmp/session" ]; }
x_answers() { xdotool getdisplaygeometry >/dev/null 2>&1; }

# The session's addresses, then an answer from its X server.
await session_written "$compositor did not start"
DISPLAY=$(sed -n 's/^DISPLAY=//p' "$tmp/session")
WAYLAND_DISPLAY=$(sed -n 's/^WAYLAND_DISPLAY=//p' "$tmp/session")
XAUTHORITY=$(sed -n 's/^XAUTHORITY=//p' "$tmp/session")
export DISPLAY WAYLAND_DISPLAY XDG_SESSION_TYPE=wayland
if [ -n "$XAUTHORITY" ]; then export XAUTHORITY; else unset XAUTHORITY; fi
await x_answers "the X server of $compositor ($DISPLAY) never answered"

# A keyboard in the session, as a desktop has one: a headless sway has none, and without one a
# client of its own never gets the keyboard focus (an X11 one does, from sway's window
# manager). A virtual keyboard (wtype) stays connected for the whole run. Headless mutter offers
# no such protocol.
keyboard_pid=""
if [ "$compositor" = sway ]; then
  wtype -s 2147483647 >>"$log" 2>&1 &
  keyboard_pid=$!
fi

# In the background, so that a signal is taken while it runs (its standard input is empty).
"$@" &
command_pid=$!
status=0
wait "$command_pid" || status=$?
command_pid=""
exit "$status"
