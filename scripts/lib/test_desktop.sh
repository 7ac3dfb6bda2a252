# Sourced by the benchmark and soak scripts: a private Xvfb desktop with the
# given applications (brisq-cua-test-desktop), kept up until its standard input
# (descriptor 3 here) closes, and chosen as the desktop of its home folder.
#   start_test_desktop WORK_DIR APP...   sets desktop_home, desktop_display, desktop_bus
#   stop_test_desktop
desktop_pid=

start_test_desktop() {
  local work=$1 described
  shift
  mkfifo "$work/host-in"
  "$CUA_BIN_DIR/brisq-cua-test-desktop" "$@" <"$work/host-in" >"$work/host-out" &
  desktop_pid=$!
  exec 3>"$work/host-in"
  for _ in $(seq 600); do [ -s "$work/host-out" ] && break; sleep 0.1; done
  read -r described <"$work/host-out"
  field() { python3 -c "import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$described" "$1"; }
  desktop_home=$(field home) desktop_display=$(field display) desktop_bus=$(field session_bus)
  HOME=$desktop_home "$CUA_BIN_DIR/brisq-cua-desktop" use x11 --display "$desktop_display" \
    --session-bus "$desktop_bus" >/dev/null
  sleep 3  # the applications lay out their windows
}

stop_test_desktop() {
  if [ -n "$desktop_pid" ]; then
    exec 3>&-
    wait "$desktop_pid" 2>/dev/null || true
    desktop_pid=
  fi
}
