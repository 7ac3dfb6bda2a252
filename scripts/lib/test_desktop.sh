# Sourced by the benchmark and soak scripts: the release tree with the programs
# an MCP step needs, and a private Xvfb desktop with the given applications
# (brisq-cua-test-desktop), kept up until its standard input (descriptor 3
# here) closes, and chosen as the desktop of its home folder.
#   build_step_programs BUILD_DIR        builds them, installs the SDK, sets CUA_BIN_DIR
#   prepare_desktop_run BUILD_DIR        the test packages, the programs, and a work folder
#                                        ($work) removed with the desktop at exit
#   start_test_desktop WORK_DIR APP...   sets desktop_home, desktop_display, desktop_bus
#   stop_test_desktop
#   start_gnome_session WORK_DIR APP...  the same on a headless GNOME Shell on Wayland
#                                        (scripts/gnome_session.sh; needs root), chosen as
#                                        gnome; sets desktop_home
#   stop_gnome_session
# Set before either starts: a script under `set -u` stops both in its exit trap.
desktop_pid= desktop_fd=
gnome_pid= gnome_fd=

build_step_programs() {
  local build=$1
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCUA_BUILD_TESTS=ON -DCUA_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target brisq-cua-mcp brisq-cua-sim brisq-cua-sim-app brisq-cua-sim-open \
    brisq-cua-sim-mdls brisq-cua-sim-screencapture brisq-cua-desktop brisq-cua-x11-open \
    brisq-cua-clipboard-keeper brisq-cua-test-desktop
  npm ci --prefix tests/mcp --no-audit --no-fund --loglevel=error
  export CUA_BIN_DIR=$PWD/$build/bin
}

prepare_desktop_run() {
  bash scripts/setup.sh --tests
  build_step_programs "$1"
  work=$(mktemp -d)
  trap 'stop_test_desktop; rm -rf "$work"' EXIT
}

# Starts a host: a command that describes its desktop in one JSON line and
# keeps it until its standard input ends. Sets host_pid, host_fd (that input)
# and described.
start_host() {
  local work=$1 name=$2
  shift 2
  mkfifo "$work/$name-in"
  "$@" <"$work/$name-in" >"$work/$name-out" &
  host_pid=$!
  exec {host_fd}>"$work/$name-in"
  for _ in $(seq 600); do [ -s "$work/$name-out" ] && break; sleep 0.1; done
  read -r described <"$work/$name-out"
}

field() { python3 -c "import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$described" "$1"; }

stop_host() {  # pid, fd
  [ -n "$1" ] || return 0
  eval "exec $2>&-"
  wait "$1" 2>/dev/null || true
}

start_test_desktop() {
  local work=$1
  shift
  start_host "$work" desktop "$CUA_BIN_DIR/brisq-cua-test-desktop" "$@"
  desktop_pid=$host_pid desktop_fd=$host_fd
  desktop_home=$(field home) desktop_display=$(field display) desktop_bus=$(field session_bus)
  HOME=$desktop_home "$CUA_BIN_DIR/brisq-cua-desktop" use x11 --display "$desktop_display" \
    --session-bus "$desktop_bus" >/dev/null
  sleep 3  # the applications lay out their windows
}

stop_test_desktop() {
  stop_host "$desktop_pid" "$desktop_fd"
  desktop_pid=
}

start_gnome_session() {
  local work=$1
  shift
  start_host "$work" gnome bash scripts/gnome_session.sh "$@"
  gnome_pid=$host_pid gnome_fd=$host_fd
  desktop_home=$(field home)
  HOME=$desktop_home "$CUA_BIN_DIR/brisq-cua-desktop" use gnome \
    --display "$(field runtime_dir)/$(field wayland_display)" --session-bus "$(field session_bus)" >/dev/null
  sleep 3  # the applications lay out their windows
}

stop_gnome_session() {
  stop_host "$gnome_pid" "$gnome_fd"
  gnome_pid=
}
