#!/usr/bin/env bash
# Builds the program and runs it from the build folder. Arguments go to the program (e.g. --hidden).
# Without a display it runs under a virtual X server with its own session bus.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target korvane-desktop
exe=build/default/korvane-desktop
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$exe" "$@"
fi
exec xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$exe" "$@"
