#!/usr/bin/env bash
# Step latency side by side: an action plus the observation that verifies it,
# through the MCP server (the official SDK as client), on the simulated desktop
# and on gnome-calculator, mousepad, GTK 3's widget factory (a slider beside a
# progress bar standing still) and qt6ct in a private Xvfb desktop; beside it, in
# the same run and on the same calculator, the step as Linux automation does it
# today: dogtail (find the button by name, click, read the display back) and a
# pyatspi walk + xdotool click + full-screen capture; and a warm observation of
# each unchanged window (also the GTK fixture's, with 300 rows); and steps in
# Firefox ESR (a click and typing on a page) and LibreOffice Calc (a number
# typed into a cell). STEPS (default 100) each.
# Prints p50, p95 and max per series in milliseconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
build=${CUA_BENCH_BUILD_DIR:-build/bench}
steps=${STEPS:-100}
source scripts/lib/test_desktop.sh
build_step_programs "$build"

work=$(mktemp -d)
cleanup() {
  stop_test_desktop
  BRISQ_CUA_SIM_DIR="$work/sim/.brisq-cua-sim" "$CUA_BIN_DIR/brisq-cua-sim" shutdown >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

stats() {  # name, then "step_ms=<ms> ..." lines on standard input
  grep -o 'step_ms=[0-9.]*' | cut -d= -f2 | sort -n | awk -v name="$1" '{ v[NR] = $1 } END {
    n = NR
    printf "%-38s p50 %7.1f  p95 %7.1f  max %7.1f  (n=%d)\n", name, v[int((n + 1) / 2)], v[int(0.95 * n + 0.999)], v[n], n }'
}

# The simulated desktop.
mkdir -p "$work/sim"
export BRISQ_CUA_SIM_DIR="$work/sim/.brisq-cua-sim"
"$CUA_BIN_DIR/brisq-cua-sim" init tests/mcp/panel-scene.json >/dev/null
HOME="$work/sim" node bench/step_latency.mjs simulated "$steps" >"$work/simulated.txt"
HOME="$work/sim" node bench/step_latency.mjs observe-simulated "$steps" >"$work/observe-simulated.txt"
unset BRISQ_CUA_SIM_DIR

# The Xvfb desktop.
start_test_desktop "$work" mousepad gnome-calculator gtk3-widget-factory qt6ct "localc --norestore" \
  "$CUA_BIN_DIR/brisq-cua-gtk-fixture BRISQ_BENCH --rows 300 --churn"
home=$desktop_home display=$desktop_display bus=$desktop_bus
for mode in calculator mousepad widgetfactory qt6ct fixture calc; do
  HOME=$home node bench/step_latency.mjs $mode "$steps" >"$work/$mode.txt"
  HOME=$home node bench/step_latency.mjs observe-$mode "$steps" >"$work/observe-$mode.txt"
done
# Firefox is opened by the server, each series its own.
for mode in firefox-click firefox-type; do
  HOME=$home node bench/step_latency.mjs $mode "$steps" >"$work/$mode.txt"
done
for peer in dogtail pyatspi; do
  HOME=$home DISPLAY=$display DBUS_SESSION_BUS_ADDRESS=$bus /usr/bin/python3 bench/peers/step_peers.py "$peer" "$steps" \
    >"$work/$peer.txt"
done

echo "step = action + verifying observation (ours) / click + display read (peers), milliseconds"
stats "simulated desktop, click (MCP)" <"$work/simulated.txt"
stats "gnome-calculator, click (MCP)" <"$work/calculator.txt"
stats "mousepad, type_text (MCP)" <"$work/mousepad.txt"
stats "gtk3-widget-factory, set_value (MCP)" <"$work/widgetfactory.txt"
stats "qt6ct, click (MCP)" <"$work/qt6ct.txt"
stats "GTK fixture (300 rows), click (MCP)" <"$work/fixture.txt"
stats "LibreOffice Calc, cell entry (MCP)" <"$work/calc.txt"
stats "Firefox ESR, click on a page (MCP)" <"$work/firefox-click.txt"
stats "Firefox ESR, typing on a page (MCP)" <"$work/firefox-type.txt"
stats "gnome-calculator, dogtail" <"$work/dogtail.txt"
stats "gnome-calculator, pyatspi+xdotool+xwd" <"$work/pyatspi.txt"
echo "warm observation of an unchanged window (get_app_state), milliseconds"
for mode in simulated calculator mousepad widgetfactory qt6ct fixture calc; do stats "$mode" <"$work/observe-$mode.txt"; done
echo "paths taken (ours): $(cat "$work"/simulated.txt "$work"/calculator.txt "$work"/mousepad.txt "$work"/widgetfactory.txt "$work"/qt6ct.txt | grep -o 'path=[a-z]*' | sort | uniq -c | tr '\n' ' ')"
