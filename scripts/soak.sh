#!/usr/bin/env bash
# Soak: one MCP server process on the simulated desktop doing OBSERVATIONS
# (default 2000) observations and ACTIONS (default 500) clicks, and one on
# gnome-calculator in a private Xvfb desktop doing X11_OBSERVATIONS (default
# 500) observations. Prints the server's resident memory, open descriptors and
# threads at the start, after warm-up (the first hundred steps) and at the
# end, the step latency of every hundred steps, and whether memory grew by
# 10 % or more after warm-up, descriptors or threads changed, or latency
# drifted (the last hundred's p50 over 1.5 times the second hundred's).
# Not part of the test command: it takes about half an hour.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
build=${CUA_BENCH_BUILD_DIR:-build/bench}
source scripts/lib/test_desktop.sh
build_step_programs "$build"

work=$(mktemp -d)
cleanup() {
  stop_test_desktop
  BRISQ_CUA_SIM_DIR="$work/sim/.brisq-cua-sim" "$CUA_BIN_DIR/brisq-cua-sim" shutdown >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

report() {  # name, then the soak lines on standard input
  awk -v name="$1" '
    { for (i = 1; i <= NF; ++i) { split($i, kv, "="); v[kv[1]] = kv[2] } }
    /^start/ { start = $0; s_rss = v["rss_kib"]; s_fds = v["fds"]; s_thr = v["threads"]; next }
    { ++n; line[n] = $0; rss[n] = v["rss_kib"]; fds[n] = v["fds"]; thr[n] = v["threads"]; p50[n] = v["p50"] }
    END {
      print "== " name
      print start
      for (i = 1; i <= n; ++i) print line[i]
      growth = 100 * (rss[n] - rss[1]) / rss[1]
      printf "memory after warm-up %d KiB, at the end %d KiB: %+.1f %% (target under 10 %%)\n", rss[1], rss[n], growth
      printf "descriptors %d -> %d -> %d, threads %d -> %d -> %d (start, after warm-up, end)\n",
             s_fds, fds[1], fds[n], s_thr, thr[1], thr[n]
      drift = n > 2 ? p50[n] / p50[2] : 1
      printf "p50 of the last hundred / the second: %.2f\n", drift
      bad = (growth >= 10) + (fds[n] != fds[1]) + (thr[n] != thr[1]) + (drift > 1.5)
      print bad ? "RESULT: something grows or drifts" : "RESULT: steady"
    }'
}

mkdir -p "$work/sim"
export BRISQ_CUA_SIM_DIR="$work/sim/.brisq-cua-sim"
"$CUA_BIN_DIR/brisq-cua-sim" init tests/mcp/panel-scene.json >/dev/null
HOME="$work/sim" node bench/soak.mjs simulated "${OBSERVATIONS:-2000}" "${ACTIONS:-500}" >"$work/simulated.txt"
unset BRISQ_CUA_SIM_DIR
report "simulated desktop: ${OBSERVATIONS:-2000} observations + ${ACTIONS:-500} clicks" <"$work/simulated.txt"

start_test_desktop "$work" gnome-calculator
HOME=$desktop_home node bench/soak.mjs calculator "${X11_OBSERVATIONS:-500}" >"$work/x11.txt"
report "gnome-calculator on Xvfb: ${X11_OBSERVATIONS:-500} observations" <"$work/x11.txt"
