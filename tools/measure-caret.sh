#!/bin/bash
# Figures of caret tracking on a real desktop (prints numbers; not a test). Starts openbox, the
# desktop adapters' GTK test application and the program, then measures the CPU share of the
# program (with its web processes), the application and the accessibility bus's daemon and
# registry over SECONDS with the caret still: in a GTK entry, in a 50,000-character wrapped
# paragraph, with no text field focused,
# and in a Chromium text area; then the time from a keystroke to the bubble at its new place.
#   tests/support/with-display.sh tools/measure-caret.sh [BUILD_DIR] [SECONDS]
set -u
build=$(cd "${1:-build/default}" && pwd)
secs=${2:-20}
unset NO_AT_BRIDGE
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
hz=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
tree_ticks() { # a process and everything below it
  local sum; sum=$(cpu_ticks "$1")
  for c in $(pgrep -P "$1"); do sum=$((sum + $(tree_ticks "$c"))); done
  echo "$sum"
}
child_of() { # parent name → first child pid with that command name
  for p in $(pgrep -P "$1"); do [ "$(cat /proc/$p/comm)" = "$2" ] && { echo "$p"; return; }; done
}

openbox >/dev/null 2>&1 &
sleep 1
mkdir -p "$XDG_CONFIG_HOME/com.quillbox.desktop"
echo '{"onboarded": true}' >"$XDG_CONFIG_HOME/com.quillbox.desktop/settings.json"

mkfifo "$work/in"
"$build/src/platform/qb_desktop_test_app" 100 100 <"$work/in" >"$work/out" &
app=$!
exec 3>"$work/in"
say() { echo "$1" >&3; sleep 0.3; }
until grep -q ready "$work/out" 2>/dev/null; do sleep 0.1; done

"$build/src/main/quillbox" >"$work/program.log" 2>&1 &
program=$!
bubble() { # the program's small shown window: x y
  for w in $(xdotool search --onlyvisible --pid "$program" 2>/dev/null); do
    g=$(xdotool getwindowgeometry "$w" 2>/dev/null)
    size=$(echo "$g" | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
    set -- $size
    if [ "${1:-99}" -le 40 ] && [ "${2:-99}" -le 40 ]; then
      echo "$g" | sed -n 's/.*Position: \([0-9-]*\),\([0-9-]*\).*/\1 \2/p'
      return
    fi
  done
}

# The accessibility bus of this session: the dbus-daemon whose address lies in this session's
# runtime directory, and the registry daemon on it (other sessions may run their own).
sleep 2
bus=$(pgrep -f "accessibility.conf.*${XDG_RUNTIME_DIR:-/nonexistent}/" | head -1)
registry=$(pgrep -x at-spi2-registr | while read -r r; do
  grep -qz "^DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS}\$" "/proc/$r/environ" 2>/dev/null && echo "$r"
done | head -1)

measure() { # label
  sleep 2
  local p0 a0 b0 p1 a1 b1 t0 t1
  p0=$(tree_ticks $program); a0=$(tree_ticks "$2"); t0=$(date +%s.%N)
  b0=$(($(cpu_ticks "${bus:-0}") + $(cpu_ticks "${registry:-0}")))
  sleep "$secs"
  p1=$(tree_ticks $program); a1=$(tree_ticks "$2"); t1=$(date +%s.%N)
  b1=$(($(cpu_ticks "${bus:-0}") + $(cpu_ticks "${registry:-0}")))
  awk -v l="$1" -v p=$((p1 - p0)) -v a=$((a1 - a0)) -v b=$((b1 - b0)) -v hz="$hz" -v t0="$t0" -v t1="$t1" \
    -v shown="$(bubble)" 'BEGIN { w = t1 - t0; printf "%-34s program %.3f %%  application %.3f %%  bus %.3f %%  (bubble at %s)\n", l, 100 * p / hz / w, 100 * a / hz / w, 100 * b / hz / w, shown == "" ? "-" : shown }'
}

say "focus entry"; say "caret entry 5"
measure "caret still in a GTK entry" $app
say "fill view 50000"; say "focus view"
measure "caret still in a 50,000-char paragraph" $app
say "focus button"
measure "no text field focused" $app

# The time from a keystroke to the bubble at its new place, in the entry.
say "focus entry"; say "caret entry 3"; sleep 1
samples=()
for i in 1 2 3 4 5 6 7 8 9 10; do
  before=$(bubble)
  start=$(date +%s%N)
  xdotool type --delay 0 "w"
  while [ "$(bubble)" = "$before" ]; do
    [ $(( ($(date +%s%N) - start) / 1000000 )) -gt 2000 ] && break
  done
  samples+=($(( ($(date +%s%N) - start) / 1000000 )))
  sleep 0.4
done
sorted=$(printf '%s\n' "${samples[@]}" | sort -n | tr '\n' ' ')
echo "keystroke to bubble moved (ms, sorted, includes ~10 ms of polling): $sorted"

# Chromium's text area (its page content is exposed with --force-renderer-accessibility).
say "quit"
cat >"$work/page.html" <<'H'
<html><body><textarea autofocus cols=60 rows=8>hello chromium</textarea></body></html>
H
chromium --no-sandbox --no-first-run --password-store=basic --no-default-browser-check \
  --user-data-dir="$work/chromium" ${QB_CHROMIUM_FLAGS---force-renderer-accessibility} \
  "file://$work/page.html" >"$work/chromium.log" 2>&1 &
chrome=$!
sleep 8
measure "caret still in a Chromium text area" $chrome
kill $chrome $program 2>/dev/null
wait 2>/dev/null
