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

# The simulated desktop (unless the user chose a real one) runs a process per
# application: one this run creates is stopped at its end, one already there is left.
simulated=yes
grep -qs '^desktop=x11' "$HOME/.config/brisq-cua/desktop" && simulated=no
sim_dir=${BRISQ_CUA_SIM_DIR:-$HOME/.brisq-cua-sim}
created=no
[ "$simulated" = yes ] && [ ! -e "$sim_dir/state.json" ] && created=yes
finish() {
  if [ "$created" = yes ]; then
    "$build/bin/brisq-cua-sim" shutdown >/dev/null 2>&1 || true
    rm -rf "$sim_dir"
  elif [ "$simulated" = yes ] && [ -e "$sim_dir/state.json" ]; then
    echo "The simulated desktop in $sim_dir keeps its applications running; stop them with: $build/bin/brisq-cua-sim shutdown" >&2
  fi
}
trap finish EXIT

if [ "$#" -eq 0 ]; then
  "$build/bin/brisq-cua-inspect" com.apple.TextEdit "$build/inspect"
  exit
fi
# The paste smoke test acts only on a fixture that shows the caller's marker;
# put it there, as a person running the test would.
if [ "$1" = rpc-paste-synthetic ] && [[ "${2:-}" == BRISQ_* ]]; then
  "$build/bin/brisq-cua-sim" fixture-marker "$2"
fi
"$build/bin/brisq-cua-client" "$@"
