#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer,
# in build/fuzz) and runs them.
#   scripts/fuzz.sh                 every target for 5 seconds
#   scripts/fuzz.sh png 600         one target for ten minutes
#   scripts/fuzz.sh all 60          every target for a minute each
# New inputs go to build/fuzz/corpus/<target> (the seeds in fuzz/corpus/<target>
# are read, never written); a crashing input is written to
# build/fuzz/artifacts/<target>/, the remaining targets still run, and the script
# fails at the end. Keep it as a regression input: copy it into
# fuzz/corpus/<target>/ once the reader is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
target=${1:-all}
seconds=${2:-5}
build=${CUA_FUZZ_BUILD_DIR:-build/fuzz}

# The dictionary of each target's format; the stream readers' inputs fit a socket buffer.
declare -A dict=([ipc_frames]=json [records_json]=json [json_value]=json [rpc_frames]=json
                 [rpc_server]=json [scene]=json [mcp_messages]=json [png]=png [mdls]=mdls [bundle_plist]=plist)
declare -A max_len=([ipc_frames]=65536 [rpc_frames]=65536 [rpc_server]=65536 [png]=262144
                    [scene]=65536 [ax_walk]=16384 [mcp_messages]=65536)

targets=()
for source in fuzz/*.cpp; do
  name=$(basename "$source" .cpp)
  if [ "$target" = all ] || [ "$target" = "$name" ]; then targets+=("$name"); fi
done
if ((${#targets[@]} == 0)); then
  echo "no fuzz target named $target; there are: $(basename -s .cpp fuzz/*.cpp | tr '\n' ' ')" >&2
  exit 2
fi

bash scripts/setup.sh --tests
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=1
CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCUA_FUZZ=ON \
  -DCUA_BUILD_TESTS=OFF -DCUA_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failed=()
for name in "${targets[@]}"; do
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/" -max_len="${max_len[$name]:-8192}")
  [ -n "${dict[$name]:-}" ] && options+=(-dict="fuzz/dict/${dict[$name]}.dict")
  if ! "$build/bin/fuzz_$name" "${options[@]}" "$corpus" "fuzz/corpus/$name" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz_$name: FAILED (log: $log, input: $artifacts/)" >&2
    failed+=("$name")
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  edges=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | cut -d' ' -f2)
  echo "fuzz_$name: ${runs:-?} executions, ${edges:-?} edges, no fault"
done
if ((${#failed[@]} > 0)); then
  echo "faults in: ${failed[*]}" >&2
  exit 1
fi
