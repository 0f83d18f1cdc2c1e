#!/usr/bin/env bash
# Builds every preset and runs every test: unit and integration tests in the normal build,
# the unit, integration and platform tests (those of the platform layer that start no browser
# engine) again under AddressSanitizer+UBSan and ThreadSanitizer, the page tests in a real
# browser, and last the shipped build's check for test hooks.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
status=0
for preset in default asan tsan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
for preset in default asan tsan; do
  echo "== tests: $preset"
  ctest --preset "$preset" || status=1
done
if [ -f tests/pages/run.sh ]; then
  echo "== tests: pages"
  bash tests/pages/run.sh || status=1
fi
echo "== release check"
bash scripts/check-release.sh || status=1
exit $status
