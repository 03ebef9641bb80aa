#!/bin/bash
# Figures of caret tracking on a real desktop (prints numbers; not a test). Starts openbox, the
# desktop adapters' GTK test application and the program, then measures the CPU share of the
# program (with its web processes), the application and the accessibility bus's daemon and
# registry over SECONDS with the caret still: in a GTK entry, in a 50,000-character wrapped
# paragraph, with no text field focused (at once, and a minute later, once the web processes'
# clean-up after the bubble hid is over),
# then the time from a keystroke to the bubble at its new place (tools/keystroke_to_bubble);
# then in a Chromium text area and in a Qt editor (FeatherPad); then Chromium without the program.
# Beside each figure, the share of a process that only sleeps 150 ms at a time, as the caret
# thread does: what waking up alone costs on this machine at that moment.
#   tests/support/with-display.sh tools/measure-caret.sh [BUILD_DIR] [SECONDS]
# QB_PARTS="entry paragraph none latency chromium-alone chromium qt apps apps-alone" picks the
# measurements (all but the last two by default);
# QB_THREADS=1 lists the program's threads that used CPU in each; QB_SETTLE (seconds, 2 by
# default) is how long each measurement waits after its change before it begins (the web
# processes collect their garbage some seconds after the bubble moved, showed or hid).
# Beside each figure, the requests that crossed the accessibility bus in the window (a monitor of
# the bus counts them). Chromium is measured 25 s after it started: until then it still lays out
# its toolbar (its profile button is drawn about 20 s after the start), and each drawing outside
# the caret's place is rightly asked about.
set -u
build=$(cd "${1:-build/default}" && pwd)
secs=${2:-20}
unset NO_AT_BRIDGE
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT

# Every thread of some processes and of all processes below them, one a line: "pid/tid
# name:the system call it waits in (230 clock_nanosleep, 202 futex, 7 poll) nanoseconds of CPU"
# (the scheduler's own account, finer than clock ticks).
threads() {
  local p t
  for p in "$@"; do
    [ "$p" -gt 0 ] 2>/dev/null || continue
    for t in /proc/$p/task/*; do
      [ -r "$t/schedstat" ] || continue
      echo "$p/${t##*/} $(tr ' ' '_' <"$t/comm" 2>/dev/null):$(cut -d' ' -f1 "$t/syscall" 2>/dev/null) $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null)"
    done
    threads $(pgrep -P "$p")
  done
}
# The CPU share (% of a core over SECONDS) between two listings; a thread that is in the second
# only counts whole, one that ended in between is not counted.
share() {
  awk -v w="$3" 'NR == FNR { t[$1] = $3; next } { d += $3 - t[$1] } END { printf "%.3f", 100 * d / 1e9 / w }' "$1" "$2"
}
# With QB_THREADS=1, the threads that burnt CPU between two listings.
thread_report() {
  [ "${QB_THREADS:-0}" = 1 ] || return 0
  awk -v w="$3" 'NR == FNR { t[$1] = $3; next }
    { d = $3 - t[$1]; if (d > 0) printf "    %-16s %-20s %.4f %%\n", $1, $2, 100 * d / 1e9 / w }' \
    "$1" "$2" | sort -k3 -rn
}
child_of() { # parent name → first child pid with that command name
  for p in $(pgrep -P "$1"); do [ "$(cat /proc/$p/comm)" = "$2" ] && { echo "$p"; return; }; done
}

openbox >/dev/null 2>&1 &
# The machine's own noise: a process that wakes every 150 ms and does nothing else.
python3 -c 'import time
while True: time.sleep(0.15)' &
baseline=$!
sleep 1
mkdir -p "$XDG_CONFIG_HOME/com.quillbox.desktop"
echo '{"onboarded": true}' >"$XDG_CONFIG_HOME/com.quillbox.desktop/settings.json"

mkfifo "$work/in"
"$build/src/platform/qb_desktop_test_app" 100 100 <"$work/in" >"$work/out" &
app=$!
exec 3>"$work/in"
say() { echo "$1" >&3; sleep 0.3; }
until grep -q ready "$work/out" 2>/dev/null; do sleep 0.1; done

# Chromium's text area as a user would start it (QB_CHROMIUM_FLAGS adds switches); its pid.
cat >"$work/page.html" <<'H'
<html><body><textarea autofocus cols=60 rows=8>hello chromium</textarea></body></html>
H
start_chromium() {
  chromium --no-sandbox --no-first-run --password-store=basic --no-default-browser-check \
    --user-data-dir="$work/chromium-$1" ${QB_CHROMIUM_FLAGS:-} \
    "file://$work/page.html" >"$work/chromium-$1.log" 2>&1 &
  chrome=$!
}

"$build/src/main/quillbox" >"$work/program.log" 2>&1 &
program=$!
bubble_window() { # the program's small shown window
  for w in $(xdotool search --onlyvisible --pid "$program" 2>/dev/null); do
    set -- $(xdotool getwindowgeometry "$w" 2>/dev/null | sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p')
    if [ "${1:-99}" -le 40 ] && [ "${2:-99}" -le 40 ]; then echo "$w"; return; fi
  done
}
bubble() { # the place of the program's small shown window: x y
  local w; w=$(bubble_window)
  [ -n "$w" ] && xdotool getwindowgeometry "$w" 2>/dev/null |
    sed -n 's/.*Position: \([0-9-]*\),\([0-9-]*\).*/\1 \2/p'
}

# The accessibility bus of this session: the dbus-daemon whose address lies in this session's
# runtime directory, and the registry daemon on it (other sessions may run their own).
# Measured once the program has settled: its pages loaded, their first garbage collection done.
sleep 10
bus=$(pgrep -f "accessibility.conf.*${XDG_RUNTIME_DIR:-/nonexistent}/" | head -1)
registry=$(pgrep -x at-spi2-registr | while read -r r; do
  grep -qz "^DBUS_SESSION_BUS_ADDRESS=${DBUS_SESSION_BUS_ADDRESS}\$" "/proc/$r/environ" 2>/dev/null && echo "$r"
done | head -1)

# The accessibility bus's address, for a monitor of the requests sent on it.
a11y=$(gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
  --method org.a11y.Bus.GetAddress 2>/dev/null | sed -n "s/^('\(.*\)',)$/\1/p")
# The requests in a monitor's output, one a line (the bus daemon's own methods left out).
calls() { awk '/^method call/ && !/destination=org.freedesktop.DBus /' "$1"; }
calls_so_far() { calls "$1" | wc -l; }
# The requests between two marks of the monitor's output: their count, and the count of each
# method.
requests() {
  calls "$1" | tail -n +"$(($2 + 1))" | head -n "$(($3 - $2))" |
    sed -n 's/.*member=\([A-Za-z]*\).*/\1/p' | sort | uniq -c |
    awk '{ n += $1; s = s sprintf(" %s×%d", $2, $1) } END { printf "%d%s", n, (n ? " (" substr(s, 2) ")" : "") }'
}

measure() { # label application [settle]
  # The monitor joins the bus before the wait, so that its arrival is no change in the window.
  : >"$work/calls"
  local monitor=
  if [ -n "$a11y" ]; then
    dbus-monitor --address "$a11y" "type='method_call'" >"$work/calls" 2>/dev/null &
    monitor=$!
  fi
  sleep "${3:-${QB_SETTLE:-2}}"
  local t0 t1 w l c0 c1
  threads $program >"$work/p0"; threads "$2" >"$work/a0"
  threads "${bus:-0}" "${registry:-0}" >"$work/b0"; threads $baseline >"$work/l0"
  c0=$(calls_so_far "$work/calls")
  t0=$(date +%s.%N)
  sleep "$secs"
  t1=$(date +%s.%N)
  threads $program >"$work/p1"; threads "$2" >"$work/a1"
  threads "${bus:-0}" "${registry:-0}" >"$work/b1"; threads $baseline >"$work/l1"
  c1=$(calls_so_far "$work/calls")
  [ -n "$monitor" ] && kill "$monitor" 2>/dev/null
  w=$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')
  local shown; shown=$(bubble)
  printf "%-40s program %s %%  application %s %%  bus %s %%  sleep loop %s %%  (bubble at %s)\n" "$1" \
    "$(share "$work/p0" "$work/p1" "$w")" "$(share "$work/a0" "$work/a1" "$w")" \
    "$(share "$work/b0" "$work/b1" "$w")" "$(share "$work/l0" "$work/l1" "$w")" "${shown:--}"
  [ -n "$a11y" ] && printf "%-40s requests on the accessibility bus: %s\n" "" "$(requests "$work/calls" "$c0" "$c1")"
  thread_report "$work/p0" "$work/p1" "$w"
}

part() { case " ${QB_PARTS:-entry paragraph none latency chromium-alone chromium qt} " in *" $1 "*) return 0 ;; esac; return 1; }

# The applications people write in (QB_PARTS "apps" with the program, "apps-alone" without it;
# QB_APPS picks some), each on a two-line document with the caret at its end, measured
# QB_APP_SETTLE seconds (25 by default) after its start. The process to measure is the
# application's main process with all below it (Writer's soffice.bin under its launcher).
printf 'first line here\nsecond line with a typo' >"$work/note.txt"
printf '<html><body><textarea autofocus cols=40 rows=3>first line here\nsecond line with a typo</textarea></body></html>' >"$work/page-ff.html"
printf 'user_pref("browser.shell.checkDefaultBrowser", false);\nuser_pref("browser.aboutwelcome.enabled", false);\nuser_pref("startup.homepage_welcome_url", "");\nuser_pref("browser.startup.homepage_override.mstone", "ignore");\n' >"$work/user.js"
start_app() { # name suffix → $appp, the leader of a process group of its own
  set -m
  case "$1" in
    gnome-text-editor) gnome-text-editor --standalone "$work/note.txt" ;;
    kwrite) kwrite "$work/note.txt" ;;
    featherpad) featherpad --standalone "$work/note.txt" ;;
    writer) SAL_USE_VCLPLUGIN=gtk3 soffice --writer --norestore --nologo --nolockcheck "$work/note.txt" ;;
    firefox) mkdir -p "$work/ff-$2"; cp "$work/user.js" "$work/ff-$2/"
      firefox-esr --no-remote --new-instance --profile "$work/ff-$2" "file://$work/page-ff.html" ;;
    thunderbird) mkdir -p "$work/tb-$2"; cp "$work/user.js" "$work/tb-$2/"
      thunderbird --no-remote --profile "$work/tb-$2" ;;
    chromium) chromium --no-sandbox --no-first-run --password-store=basic --no-default-browser-check \
      --user-data-dir="$work/chromium-app-$2" "file://$work/page-ff.html" ;;
  esac >"$work/app-$1-$2.log" 2>&1 &
  appp=$!
  set +m
  sleep "${QB_APP_SETTLE:-25}"
  case "$1" in thunderbird) xdotool type --delay 40 "Ada" ;; *) xdotool key ctrl+End ;; esac
}
measure_apps() { # suffix label-suffix
  local a
  for a in ${QB_APPS:-gnome-text-editor kwrite featherpad writer firefox thunderbird chromium}; do
    start_app "$a" "$1"
    measure "$a$2" $appp
    kill -- -$appp 2>/dev/null; wait $appp 2>/dev/null
    sleep 2
  done
}

if part entry; then
  say "focus entry"; say "caret entry 5"
  measure "caret still in a GTK entry" $app
fi
if part paragraph; then
  say "fill view 50000"; say "focus view"
  measure "caret still in a 50,000-char paragraph" $app
fi
if part none; then
  say "focus button"
  measure "no text field focused" $app
  measure "no text field focused, a minute later" $app $((secs < 58 ? 58 - secs : 0))
fi

# The time from a keystroke to the bubble at its new place, in the entry.
if part latency; then
  say "focus entry"; say "caret entry 3"; sleep 1
  # The X server's notice of the bubble's move, timed from the key sent through XTest.
  echo "keystroke to bubble moved (ms, sorted, X events): $("$build/tools/keystroke_to_bubble" "$(bubble_window)" 10 w)"
fi

say "quit"
if part chromium; then
  start_chromium with-program
  sleep 25
  measure "caret still in a Chromium text area" $chrome
  kill $chrome 2>/dev/null
fi
if part qt && command -v featherpad >/dev/null; then
  # A Qt 5 editor (FeatherPad) on a short text, its caret in the text.
  printf 'hello qt\n' >"$work/qt.txt"
  featherpad --standalone "$work/qt.txt" >"$work/featherpad.log" 2>&1 &
  qt=$!
  sleep 6
  measure "caret still in a Qt text editor" $qt
  kill $qt 2>/dev/null
fi
part apps && measure_apps with ", caret still, with the program"
kill $program 2>/dev/null
wait $program 2>/dev/null
part apps-alone && measure_apps alone ", caret still, no program"
# What Chromium's caret costs by itself once the program has ended: with the session's
# accessibility switch on (as the program left it) and off. The figures with the program are
# compared with these.
if part chromium-alone; then
  for on in true false; do
    gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
      --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled "<$on>" >/dev/null
    start_chromium "alone-$on"
    sleep 25
    measure "Chromium text area, no program, accessibility switch $on" $chrome
    kill $chrome 2>/dev/null
    wait $chrome 2>/dev/null
  done
fi
# The window manager and the sleep loop run until killed.
kill $(jobs -p) 2>/dev/null
wait 2>/dev/null
