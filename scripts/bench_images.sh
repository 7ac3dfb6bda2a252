#!/usr/bin/env bash
# The image path side by side with the fastest single-threaded peer of the peer
# kit (libspng decode + libdeflate level 1, hand-written PNG), on the kit's own
# inputs, in interleaved rounds (ROUNDS, default 3): the model view (2880x1800
# PNG to 1280x800) and the frame encode (1280x800 BGRA to PNG). Prints each
# round's medians in milliseconds.
#   PEERS=/tmp/peers scripts/bench_images.sh   (a copy of the peer kit, whose ./run.sh build and gen ran)
set -euo pipefail
cd "$(dirname "$0")/.."
peers=${PEERS:-/tmp/peers}
build=${CUA_BENCH_BUILD_DIR:-build/bench}
rounds=${ROUNDS:-3}
[ -x "$peers/build/png_peers" ] && [ -f "$peers/data/screen_2880x1800.png" ] || {
  echo "no peer kit at $peers: copy ../shared/peers there, then run its ./run.sh build and ./run.sh gen" >&2
  exit 2
}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCUA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target images_bench >/dev/null
export CUA_BENCH_SCREENSHOT=$peers/data/screen_2880x1800.png CUA_BENCH_FRAME=$peers/data/frame_1280x800.bgra
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for round in $(seq "$rounds"); do
  (cd "$peers" && ./build/png_peers data/screen_2880x1800.png data/frame_1280x800.bgra "$out") |
    awk -F'\t' -v r="$round" '$3 ~ /hand PNG/ && $4 == "total" { printf "round %s  peer  %-24s %7.1f ms  %s\n", r, $2, $5, $8 }'
  "$build/bin/images_bench" --benchmark_filter='ModelView_Total|StreamFrame_Total' --benchmark_repetitions=5 \
    --benchmark_report_aggregates_only=true 2>/dev/null |
    awk -v r="$round" '/_median/ { printf "round %s  ours  %-24s %7.1f ms  %s\n", r, $1, $2, $NF }'
done
