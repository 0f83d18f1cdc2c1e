#!/usr/bin/env bash
# Builds the program as it ships (the release preset: no test hooks, no tests) and fails when the
# binary, or the core library it links from, still carries a trace of the test hooks, or when the
# binary lacks the project's update key.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target korvane-desktop
binary=build/release/korvane-desktop
# The core is checked as a whole: the linker leaves out what the program does not call yet.
core=build/release/src/libkorvane_core.a
status=0
for file in "$binary" "$core"; do
  if [ ! -f "$file" ]; then
    echo "release check: $file was not built" >&2
    exit 1
  fi
  # Every test hook reads a KORVANE_TEST_ variable, so any such name is a trace of one.
  if trace=$(grep -a -o -E -m1 'KORVANE_TEST_[A-Z_]+' "$file" | head -n1) && [ -n "$trace" ]; then
    echo "release check: $file contains the test hook string $trace" >&2
    status=1
  fi
done
# The key line of the project's public key, as the deployment header holds it.
key_line=$(sed -n 2p cmake/update-key.pub)
if ! grep -a -F -q "$key_line" "$binary"; then
  echo "release check: $binary does not carry the project's update key (cmake/update-key.pub)" >&2
  status=1
fi
if [ "$status" -eq 0 ]; then echo "release check: no test hooks in $binary and $core"; fi
exit $status
