#!/usr/bin/env bash
# Times the real programs on the default simulated desktop (a private HOME):
# RUNS (default 20) runs of `observe TextEdit` through client and service,
# and the warm second observation of `observe-twice`. Prints, per measure,
# the median and the spread (minimum, quartiles, maximum) in milliseconds;
# with BRISQ_CUA_DIAGNOSTICS=1 the service's timing lines show the pipeline's marks.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${CUA_BENCH_BUILD_DIR:-build/bench}
runs=${RUNS:-20}
client="$build/bin/brisq-cua-client"
home=$(mktemp -d)
trap 'BRISQ_CUA_SIM_DIR="$home/.brisq-cua-sim" "$build/bin/brisq-cua-sim" shutdown >/dev/null 2>&1 || true; rm -rf "$home"' EXIT

stats() {  # name, then one number per line on standard input
  sort -n | awk -v name="$1" '{ v[NR] = $1 } END {
    n = NR
    printf "%-28s median %6.1f  min %6d  p25 %6d  p75 %6d  max %6d  (n=%d)\n", name,
      (n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2), v[1], v[int((n + 3) / 4)], v[int((3 * n + 3) / 4)], v[n], n }'
}
elapsed() { grep -o '"elapsed_ms":[0-9]*' | cut -d: -f2; }
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

HOME=$home "$client" observe TextEdit >/dev/null  # the first run creates the desktop
wall=() inner=() warm=()
for _ in $(seq "$runs"); do
  start=$(now_ms)
  out=$(HOME=$home "$client" observe TextEdit)
  wall+=($(( $(now_ms) - start )))
  inner+=("$(echo "$out" | elapsed)")
  warm+=("$(HOME=$home "$client" observe-twice TextEdit | elapsed | tail -n 1)")
done
printf '%s\n' "${wall[@]}" | stats "observe (whole program)"
printf '%s\n' "${inner[@]}" | stats "observe (get_app_state)"
printf '%s\n' "${warm[@]}" | stats "warm second get_app_state"
