#!/usr/bin/env bash
# Runs every fuzz target for a few seconds, builds the whole project with
# AddressSanitizer + UndefinedBehaviorSanitizer and runs the complete test
# suite, then the capture stream's tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --tests
# A regression in a reader of outside input shows here (scripts/fuzz.sh runs longer).
bash scripts/fuzz.sh all "${CUA_FUZZ_SECONDS:-3}"
build=${CUA_TEST_BUILD_DIR:-build/asan}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCUA_SANITIZE=ON >/dev/null
cmake --build "$build"
# The MCP client tests' one dependency, the official SDK, pinned in the lockfile.
npm ci --prefix tests/mcp --no-audit --no-fund --loglevel=error
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j2 "$@"

# The capture stream's threads under ThreadSanitizer, in a small build of its own.
tsan=${CUA_TSAN_BUILD_DIR:-build/tsan}
cmake -S . -B "$tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCUA_SANITIZE_THREAD=ON -DCUA_BUILD_BENCH=OFF >/dev/null
cmake --build "$tsan" --target capture_stream_tests
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} "$tsan/bin/capture_stream_tests"
