#!/usr/bin/env bash
# Runs the settings page tests in Chromium; exits non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund
fi
node --test tests/pages/
