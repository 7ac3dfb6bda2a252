#!/usr/bin/env bash
# The real desktop side by side: on a private Xvfb desktop with mousepad and the
# GTK fixture's 300-row list (GTK 3), gnome-text-editor (GTK 4), featherpad
# (Qt 5) and qt6ct (Qt 6), each application's semantic snapshot and warm observe
# beside a libatspi and a pyatspi walk of the same tree (median of 20 each),
# then the capture stream's frame rate and CPU cost. Extra arguments go to
# Google Benchmark (--benchmark_filter=Snapshot, say).
#   bash scripts/bench_desktop.sh sessions
# instead puts the session types side by side: the same applications on X11
# (Xvfb) and on GNOME Shell on Wayland (headless), a warm observation and an
# agent step each through the MCP server, STEPS (default 30) of each; p50 and
# p95 in milliseconds and the Wayland/X11 ratio of the p50s.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
if [ "${1:-}" = "sessions" ]; then
  source scripts/lib/test_desktop.sh
  build_step_programs "${CUA_BENCH_BUILD_DIR:-build/bench}"
  steps=${STEPS:-30}
  work=$(mktemp -d)
  trap 'stop_test_desktop; stop_gnome_session; rm -rf "$work"' EXIT
  apps=(gnome-calculator mousepad qt6ct)
  modes=(observe-calculator observe-mousepad observe-qt6ct calculator mousepad qt6ct)
  run_modes() {  # session name
    for mode in "${modes[@]}"; do
      HOME=$desktop_home node bench/step_latency.mjs "$mode" "$steps" >"$work/$1-$mode.txt"
    done
  }
  start_test_desktop "$work" "${apps[@]}"
  run_modes x11
  stop_test_desktop
  start_gnome_session "$work" "${apps[@]}"
  run_modes gnome
  stop_gnome_session
  percentile() {  # file, fraction
    grep -o 'step_ms=[0-9.]*' "$1" | cut -d= -f2 | sort -n | awk -v f="$2" '{ v[NR] = $1 } END { print v[int(f * NR + 0.999)] }'
  }
  printf "%-22s %18s %18s %8s\n" "series (ms)" "X11 p50 / p95" "Wayland p50 / p95" "ratio"
  for mode in "${modes[@]}"; do
    x50=$(percentile "$work/x11-$mode.txt" 0.5) x95=$(percentile "$work/x11-$mode.txt" 0.95)
    g50=$(percentile "$work/gnome-$mode.txt" 0.5) g95=$(percentile "$work/gnome-$mode.txt" 0.95)
    printf "%-22s %8.1f / %7.1f %8.1f / %7.1f %7.2fx\n" "$mode" "$x50" "$x95" "$g50" "$g95" \
      "$(awk -v g="$g50" -v x="$x50" 'BEGIN { print g / x }')"
  done
  exit 0
fi
build=${CUA_BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCUA_BUILD_TESTS=ON -DCUA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target linux_desktop_bench atspi-walk brisq-cua-client brisq-cua-service \
  brisq-cua-desktop brisq-cua-x11-open brisq-cua-clipboard-keeper brisq-cua-gtk-fixture
"$build/bin/linux_desktop_bench" "$@"
