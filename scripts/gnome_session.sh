#!/usr/bin/env bash
# A private GNOME Shell session on Wayland, headless, for trying brisq-cua and
# for its tests: its own session and system buses, a home folder with the
# brisq-cua extension enabled, and the given applications (each argument one
# command line, words split at spaces), run as native Wayland clients.
#   bash scripts/gnome_session.sh gnome-calculator mousepad qt6ct
# Prints one JSON line (home, wayland_display, session_bus, runtime_dir, pids),
# then keeps the session until its standard input ends, and stops everything
# it started. Needs root: GNOME Shell asks logind for a seat when it finds one,
# so the session runs in a mount namespace of its own with /run/systemd hidden.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
uuid=brisq-cua@brisq-cua.dev
width=${GNOME_SESSION_WIDTH:-1280} height=${GNOME_SESSION_HEIGHT:-800}

if [ -z "${BRISQ_CUA_GNOME_NAMESPACE:-}" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "gnome_session.sh: needs root (logind must be hidden from the shell)" >&2
    exit 2
  fi
  for tool in gnome-shell dbus-daemon gsettings unshare; do
    command -v "$tool" >/dev/null || { echo "gnome_session.sh: $tool is not installed" >&2; exit 2; }
  done
  exec env BRISQ_CUA_GNOME_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi

work=$(mktemp -d /tmp/brisq-cua-gnome-XXXXXX)
home=$work/home runtime=$work/run
mkdir -p "$home" "$runtime"
chmod 700 "$runtime"
# Every process of the session carries this mark, so that the ones the buses
# start on demand are stopped with the rest.
export BRISQ_CUA_GNOME_SESSION=$work

stop_session() {
  local pids tries
  # The scan's own tools must not carry the mark.
  export -n BRISQ_CUA_GNOME_SESSION
  for signal in TERM KILL; do
    for tries in $(seq 50); do
      pids=$(grep -lsxzF "BRISQ_CUA_GNOME_SESSION=$work" /proc/[0-9]*/environ 2>/dev/null |
        sed 's|/proc/\([0-9]*\)/environ|\1|' || true)
      [ -n "$pids" ] || break 2
      [ "$tries" -eq 1 ] && kill -"$signal" $pids 2>/dev/null || true
      sleep 0.1
    done
  done
  umount /run/systemd 2>/dev/null || true
  rm -rf "$work"
}
trap stop_session EXIT
trap 'exit 1' INT TERM HUP

[ -d /run/systemd ] && mount -t tmpfs none /run/systemd

cat >"$work/system.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$work/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
dbus-daemon --config-file="$work/system.conf" --fork --nopidfile
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$work/system_bus_socket

export HOME=$home XDG_RUNTIME_DIR=$runtime XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=GNOME
export XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share XDG_CACHE_HOME=$home/.cache
DBUS_SESSION_BUS_ADDRESS=$(dbus-daemon --session --fork --nopidfile --print-address=1 \
  --address="unix:path=$runtime/bus")
export DBUS_SESSION_BUS_ADDRESS

extension=$XDG_DATA_HOME/gnome-shell/extensions/$uuid
mkdir -p "$extension"
cp "$here/libs/linux_desktop/gnome_extension/"{metadata.json,extension.js} "$extension/"
gsettings set org.gnome.shell enabled-extensions "['$uuid']"
gsettings set org.gnome.shell disable-user-extensions false
gsettings set org.gnome.shell welcome-dialog-last-shown-version '999'
# Windows appear at once, not over a quarter of a second.
gsettings set org.gnome.desktop.interface enable-animations false

export WAYLAND_DISPLAY=wayland-brisq
gnome-shell --headless --virtual-monitor "${width}x${height}" --wayland --no-x11 \
  --wayland-display "$WAYLAND_DISPLAY" >"$work/shell.log" 2>&1 &
shell=$!

ready=
for _ in $(seq 300); do
  kill -0 "$shell" 2>/dev/null || break
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner dev.brisq.Cua 2>/dev/null | grep -q true; then
    ready=1
    break
  fi
  sleep 0.1
done
if [ -z "$ready" ]; then
  echo "gnome_session.sh: GNOME Shell did not start with the extension:" >&2
  tail -20 "$work/shell.log" >&2
  exit 1
fi

export GDK_BACKEND=wayland QT_QPA_PLATFORM=wayland QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 NO_AT_BRIDGE=0
pids=()
for app in "$@"; do
  # shellcheck disable=SC2086 # each argument is a command line
  setsid $app >"$work/app-${#pids[@]}.log" 2>&1 </dev/null &
  pids+=("$!")
done

printf '{"home":"%s","wayland_display":"%s","session_bus":"%s","runtime_dir":"%s","pids":[%s]}\n' \
  "$home" "$WAYLAND_DISPLAY" "$DBUS_SESSION_BUS_ADDRESS" "$runtime" "$(IFS=,; echo "${pids[*]}")"
cat >/dev/null
