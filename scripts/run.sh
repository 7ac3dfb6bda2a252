#!/usr/bin/env bash
# Builds the programs and runs them against the default simulated desktop.
# Without arguments: shows what the model sees (lists the applications,
# observes the text editor, prints its semantic text and writes the model image
# and the observation to files). With arguments: they are the client's command line.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${CUA_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCUA_BUILD_TESTS=OFF -DCUA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"
if [ "$#" -eq 0 ]; then
  exec "$build/bin/brisq-cua-inspect" com.apple.TextEdit "$build/inspect"
fi
# The paste smoke test acts only on a fixture that shows the caller's marker;
# put it there, as a person running the test would.
if [ "$1" = rpc-paste-synthetic ] && [[ "${2:-}" == BRISQ_* ]]; then
  "$build/bin/brisq-cua-sim" fixture-marker "$2"
fi
exec "$build/bin/brisq-cua-client" "$@"
