#!/usr/bin/env bash
# Builds the optimised benchmark build in its own folder (no tests, no desktop platform) and
# prints each figure beside its reference: name, value, reference, ratio, goal. First the picture
# path, then whole capture turns and remote input on an X server (a virtual one when there is no
# display), then the relay connection's idle read against a bare poll (relay_idle_bench, which
# needs the test hooks and the test relay and so is built and run in the normal build) and one idle
# turn of the real session against the same poll (live_idle_turn_bench, the same), and last
# the cost of a live session in the real program (tools/measure-live, which builds the normal
# build too).
# Extra arguments go to the picture benchmarks (e.g. --benchmark_filter=sample).
# KORVANE_BENCH_NO_SESSION=1 leaves the session measurement out.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_WERROR=ON -DKORVANE_BENCH=ON \
  -DKORVANE_TESTS=OFF -DKORVANE_LINUX_PLATFORM=OFF -DKORVANE_TEST_HOOKS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target live_pictures_bench live_turn_bench live_input_bench >/dev/null
status=0
# The full measurements go to JSON files beside the programs.
"$dir/bench/live_pictures_bench" --benchmark_out="$dir/live_pictures.json" --benchmark_out_format=json "$@" ||
  status=$?
turn=("$dir/bench/live_turn_bench" --benchmark_out="$dir/live_turn.json" --benchmark_out_format=json)
if [[ -z "${DISPLAY:-}" ]]; then
  turn=(xvfb-run -a -s "-screen 0 1920x1080x24" "${turn[@]}")
fi
"${turn[@]}" || status=$?
input=("$dir/bench/live_input_bench" --benchmark_out="$dir/live_input.json" --benchmark_out_format=json)
if [[ -z "${DISPLAY:-}" ]]; then
  input=(xvfb-run -a -s "-screen 0 1920x1080x24" "${input[@]}")
fi
"${input[@]}" || status=$?
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target relay_idle_bench live_idle_turn_bench >/dev/null
build/default/bench/relay_idle_bench --benchmark_out=build/default/relay_idle.json --benchmark_out_format=json ||
  status=$?
# The idle turn runs the real session with the X11 screen and input: an X server and a session bus
# of its own, so that the locker's questions go nowhere the user's desktop would answer.
idle_turn=(dbus-run-session -- build/default/bench/live_idle_turn_bench)
if [[ -z "${DISPLAY:-}" ]]; then
  idle_turn=(xvfb-run -a -s "-screen 0 1920x1080x24" "${idle_turn[@]}")
fi
"${idle_turn[@]}" || status=$?
if [[ -z "${KORVANE_BENCH_NO_SESSION:-}" ]]; then
  tools/measure-live || status=$?
fi
exit "$status"
