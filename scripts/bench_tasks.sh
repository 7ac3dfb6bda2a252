#!/usr/bin/env bash
# Warm observations of heavy and menu-bearing windows side by side: through the
# MCP server, LibreOffice Calc's sheet and mousepad with its File menu open, in
# a private Xvfb desktop; beside each, in the same run, a pyatspi walk of the
# same window's shown elements. OBSERVATIONS (default 5) each; prints every
# figure in milliseconds. The target: Calc observed in at most a second.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/test_desktop.sh
prepare_desktop_run "${CUA_BENCH_BUILD_DIR:-build/bench}"
start_test_desktop "$work" "localc --norestore" mousepad
# Calc's window first: asked for before it shows, it would be launched a second time.
for _ in $(seq 240); do
  DISPLAY=$desktop_display xdotool search --class libreoffice-calc >/dev/null 2>&1 && break
  sleep 0.5
done
HOME=$desktop_home node bench/task_observation.mjs "${OBSERVATIONS:-5}" | tee "$work/ours.txt"
for window in calc menu; do
  line=$(grep "window=$window " "$work/ours.txt" | tail -n 1)
  pid=$(echo "$line" | sed 's/.* pid=\([0-9]*\) .*/\1/') title=$(echo "$line" | sed 's/.* title=//')
  echo "window=$window pyatspi $(HOME=$desktop_home DISPLAY=$desktop_display DBUS_SESSION_BUS_ADDRESS=$desktop_bus \
    /usr/bin/python3 bench/peers/pyatspi_walk.py "$pid" "$title")"
done
