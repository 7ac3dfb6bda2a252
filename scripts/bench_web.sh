#!/usr/bin/env bash
# Web pages observed side by side, one run: through the MCP server, Chromium's
# and Firefox ESR's long article (at its top, after a scroll, and zoomed out
# until all of it is shown: our walk of the whole page) and order form, the
# link-following step and the tool calls that fill and send the form; beside
# each browser's article, in the same run, pyatspi walks of the same window:
# its shown elements, and all of them. OBSERVATIONS (default 5) each; figures
# in milliseconds. Targets: a long page's warm observation at most 150 ms and
# at least 10x faster than a pyatspi walk of its window; the form filled and
# sent in at most 8 tool calls.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/test_desktop.sh
prepare_desktop_run "${CUA_BENCH_BUILD_DIR:-build/bench}"
start_test_desktop "$work" mousepad
HOME=$desktop_home node --input-type=module -e \
  "import { installBrowserEntries } from '$PWD/tests/mcp/support.mjs'; installBrowserEntries(process.env.HOME);"
HOME=$desktop_home node bench/web_observation.mjs "${OBSERVATIONS:-5}" | tee "$work/ours.txt"
for browser in chromium firefox-esr; do
  line=$(grep "browser=$browser page=article_top " "$work/ours.txt" | tail -n 1)
  pid=$(echo "$line" | sed 's/.* pid=\([0-9]*\) .*/\1/') title=$(echo "$line" | sed 's/.* title=//')
  # Scrolled back to the top first, as it was observed.
  for mode in shown all; do
    echo "browser=$browser pyatspi=$mode $(HOME=$desktop_home DISPLAY=$desktop_display \
      DBUS_SESSION_BUS_ADDRESS=$desktop_bus /usr/bin/python3 bench/peers/pyatspi_walk.py "$pid" "$title" \
      $([ "$mode" = all ] && echo all))"
  done
done
