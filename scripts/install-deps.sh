#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on a fresh Debian 12 machine.
# Safe to run again: apt-get and npm skip what is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config git clang-format
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries of the core
  nlohmann-json3-dev libbrotli-dev brotli libsodium-dev minisign libboost1.81-dev
  libssl-dev openssl libcurl4-openssl-dev libturbojpeg0-dev libspng-dev libpng-dev libidn2-dev libicu-dev
  # the Linux platform layer
  libgtk-3-dev libwebkit2gtk-4.1-dev bubblewrap xdg-dbus-proxy
  libx11-dev libxext-dev libxrandr-dev libxfixes-dev libxdamage-dev libxtst-dev libxss-dev libxi-dev libpulse-dev
  # the web engine plays through GStreamer; without its PulseAudio sink no page makes a sound
  gstreamer1.0-pulseaudio
  # test services: X server, session bus, notification server, tray host, sound server
  xvfb xauth x11-xserver-utils x11-utils dbus dbus-x11 dunst trayer pulseaudio pulseaudio-utils openbox
  imagemagick xdotool python3 curl
  # the install test validates the desktop entry
  desktop-file-utils
  # chromium runs the page tests
  chromium
)
# node runs the substitute client and the page and service tests; the machine usually has it already
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# npm packages for the page tests and the test service (versions pinned in package-lock.json)
if [ -f package.json ]; then
  if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi
fi
