#!/usr/bin/env bash
# Builds the optimised benchmark build in its own folder (no tests, no desktop platform) and
# prints each figure of the picture path beside its reference: name, value, reference, ratio, goal.
# Extra arguments go to the benchmark program (e.g. --benchmark_filter=sample).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/bench
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_WERROR=ON -DKORVANE_BENCH=ON \
  -DKORVANE_TESTS=OFF -DKORVANE_LINUX_PLATFORM=OFF -DKORVANE_TEST_HOOKS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target live_pictures_bench >/dev/null
# The full measurements go to a JSON file beside the program.
"$dir/bench/live_pictures_bench" --benchmark_out="$dir/live_pictures.json" --benchmark_out_format=json "$@"
