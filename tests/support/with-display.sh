#!/bin/sh
# Runs a command on a private X server (Xvfb, 24-bit with 32-bit visuals; 1280 x 1024 unless
# QB_DISPLAY_SIZE says otherwise) and a private session bus, in a temporary HOME and XDG
# folders that are removed afterwards. The X server, the bus and whatever the command started
# on them (xclip, web processes) end with the command.
set -eu
home_prefix=qb-display
. "$(dirname "$0")/private-home.sh"
export GDK_BACKEND=x11
size=${QB_DISPLAY_SIZE:-1280x1024}
# Commands may run side by side: each searches for a free display number from its own start.
start=$(( ($$ % 400) * 10 + 100 ))
# The server never resets, as a desktop's does not while its session lasts. By default Xvfb resets
# when its last client leaves, and drops what clients left on the root window: the accessibility
# bus launcher sets the bus's address there (AT_SPI_BUS, which Qt's bridge joins by) and leaves at
# once, so an application started later would not find it.
status=0
xvfb-run -a -n "$start" -s "-screen 0 ${size}x24 -nolisten tcp -noreset" \
  dbus-run-session -- "$@" || status=$?
exit "$status"
