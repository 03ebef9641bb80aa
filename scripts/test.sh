#!/usr/bin/env bash
# Installs what is missing, builds the project and runs every test (C++ through CTest, the
# page tests in headless Chromium, and the source-format check).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [ -f tests/pages/package-lock.json ]; then
  (cd tests/pages && npm ci --no-audit --no-fund --loglevel=error)
fi
cmake --preset default >/dev/null
cmake --build --preset default
scripts/check-format.sh
ctest --preset default "$@"
