#!/usr/bin/env bash
# Builds the programs and runs the client against the default simulated desktop.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${CUA_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCUA_BUILD_TESTS=OFF -DCUA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build"
"$build/bin/brisq-cua-client" "${@:---version}"
