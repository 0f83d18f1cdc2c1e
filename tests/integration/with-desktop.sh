#!/usr/bin/env bash
# Runs one test program inside a private virtual desktop: its own X server, session bus,
# notification server and runtime folder, all stopped when the program ends.
set -u
runtime=$(mktemp -d)
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime" NO_AT_BRIDGE=1 GDK_BACKEND=x11
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$runtime"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and writes it to fd 3: no race with other servers
# starting at the same moment.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$runtime/display" >"$runtime/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$runtime/display" ] && break; sleep 0.05; done
display=":$(head -n1 "$runtime/display")"
export DISPLAY="$display"
for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done

dbus-daemon --session --nofork --nopidfile --address="unix:path=$runtime/bus" >"$runtime/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"
for _ in $(seq 1 100); do [ -S "$runtime/bus" ] && break; sleep 0.05; done

if command -v dunst >/dev/null 2>&1; then
  dunst >"$runtime/dunst.log" 2>&1 &
  pids+=($!)
fi

"$@"
