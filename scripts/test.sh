#!/usr/bin/env bash
# Builds every preset and runs every test: unit and integration tests in the normal build,
# the unit and non-GUI integration tests again under AddressSanitizer+UBSan and ThreadSanitizer,
# and the page tests in a real browser.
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
exit $status
