#!/usr/bin/env bash
# The real desktop side by side: on a private Xvfb desktop with mousepad and the
# GTK fixture's 300-row list (GTK 3), gnome-text-editor (GTK 4), featherpad
# (Qt 5) and qt6ct (Qt 6), each application's semantic snapshot and warm observe
# beside a libatspi and a pyatspi walk of the same tree (median of 20 each),
# then the capture stream's frame rate and CPU cost. Extra arguments go to
# Google Benchmark (--benchmark_filter=Snapshot, say).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
build=${CUA_BENCH_BUILD_DIR:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCUA_BUILD_TESTS=ON -DCUA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target linux_desktop_bench atspi-walk brisq-cua-client brisq-cua-service \
  brisq-cua-desktop brisq-cua-x11-open brisq-cua-clipboard-keeper brisq-cua-gtk-fixture
"$build/bin/linux_desktop_bench" "$@"
