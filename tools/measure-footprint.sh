#!/bin/bash
# Memory and start-up of the program side by side (prints numbers; not a test): the program of
# BUILD_DIR, optionally an earlier build of it (BEFORE, the path of its `quillbox`), and a naive
# two-window WebKitGTK program, alternating run by run on one private desktop (Xvfb and a session
# bus), each run a first start in a fresh HOME:
#   start → tray registered, start → first window mapped, and the distinct pages of the whole
#   process tree (a page shared between processes counted once, from /proc/PID/pagemap) once the
#   windows are made (the program's welcome panel shown and hidden), as medians of RUNS runs.
# Needs root for the page frame numbers.
#   tools/measure-footprint.sh [BUILD_DIR] [RUNS] [BEFORE]
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build/default}" && pwd)
runs=${2:-5}
before=${3:-}
if [ "$(id -u)" -ne 0 ]; then
  echo "measure-footprint: needs root to read page frame numbers from /proc/PID/pagemap" >&2
  exit 1
fi
programs=()
[ -n "$before" ] && programs+=("$(realpath "$before")")
programs+=("$build/src/main/quillbox")
exec "$here/tests/support/with-display.sh" "$build/tests/e2e/measure_footprint" "$runs" \
  "$build/tests/e2e/naive_two_windows" "${programs[@]}"
