#!/usr/bin/env bash
# Installs the Debian packages the programs need; with --tests, also those
# only the tests and benchmarks use. Safe to run again.
set -euo pipefail

# What building and running the programs needs.
packages=(
  cmake ninja-build g++ pkg-config ccache
  nlohmann-json3-dev
  libdeflate-dev libspng-dev libpng-dev
  libplist-dev librust-blake3-dev
  # The real desktop's libraries, and the GTK fixture application.
  libglib2.0-dev libx11-dev libxext-dev libxcomposite-dev libxtst-dev libxfixes-dev libgtk-3-dev
)

# What only the tests and benchmarks use (--tests): frameworks, reference
# tools, a private desktop and the applications no one here wrote.
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev
  b3sum python3 python3-pil pngcheck
  xvfb dbus at-spi2-core openbox mousepad gnome-calculator xdotool x11-utils
  # Qt 5 and Qt 6 applications the desktop tests observe.
  featherpad qt6ct
  # Measurement peers and the GTK 4 application of the desktop and step benchmarks only.
  python3-pyatspi libatspi2.0-dev python3-dogtail x11-apps gnome-text-editor gtk-3-examples
  # A headless GNOME Shell on Wayland, and Qt's Wayland platform for the Qt application on it.
  gnome-shell qt6-wayland
  # The heavy applications the task and web tests open.
  libreoffice-calc libreoffice-gtk3 chromium firefox-esr
  # The fuzz targets: clang 16 is the first to compile libstdc++ 12's <expected>.
  clang-16 libclang-rt-16-dev
)
if [ "${1:-}" = "--tests" ]; then
  packages+=("${test_packages[@]}")
  # The MCP tests run the official SDK on Node.js: Debian's when the machine has none.
  command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
