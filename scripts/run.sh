#!/usr/bin/env bash
# Installs what is missing, builds the program against the local development backend (preset
# "dev": QB_API_BASE=http://127.0.0.1:8787) and runs both: the development backend in the
# background, the program in the foreground. When the program ends (tray menu: Quit) or on
# Ctrl+C, the backend is stopped too. Arguments are passed on to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

port=8787
build=build/dev
log="$build/dev-backend.log"

# Something that accepts connections on the port (an earlier development backend, say).
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
refuse_taken_port() {
  echo "run.sh: port $port on 127.0.0.1 is already in use; the development backend needs it." >&2
  echo "run.sh: stop whatever listens there (an earlier scripts/run.sh?) and try again." >&2
  exit 1
}

if port_taken; then refuse_taken_port; fi

scripts/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev

if port_taken; then refuse_taken_port; fi

backend_pid=
stop_backend() {
  if [ -n "$backend_pid" ] && kill -0 "$backend_pid" 2>/dev/null; then
    kill -TERM "$backend_pid" 2>/dev/null || true
    wait "$backend_pid" 2>/dev/null || true
  fi
  backend_pid=
}
trap stop_backend EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$build/src/devbackend/quillbox-dev-backend" --port "$port" >"$log" 2>&1 &
backend_pid=$!
for _ in $(seq 100); do
  if grep -q "listening on" "$log"; then break; fi
  if ! kill -0 "$backend_pid" 2>/dev/null; then
    echo "run.sh: the development backend did not start:" >&2
    cat "$log" >&2
    if grep -q "Address already in use" "$log"; then refuse_taken_port; fi
    exit 1
  fi
  sleep 0.1
done
if ! grep -q "listening on" "$log"; then
  echo "run.sh: the development backend did not answer within 10 seconds (see $log)" >&2
  exit 1
fi
echo "run.sh: development backend on http://127.0.0.1:$port (log: $log)" >&2

launcher=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no DISPLAY or WAYLAND_DISPLAY: running the program under xvfb-run -a" \
    "(a virtual X server; its windows are not shown anywhere)" >&2
  launcher=(xvfb-run -a)
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
    launcher+=(dbus-run-session --)
  fi
fi

status=0
"${launcher[@]}" "$build/src/main/quillbox" "$@" || status=$?
exit "$status"
