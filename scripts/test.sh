#!/usr/bin/env bash
# Installs what is missing, builds the project and its fuzz targets and runs every test (C++
# through CTest, the page tests in headless Chromium, and the source-format check).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [ -f tests/pages/package-lock.json ]; then
  (cd tests/pages && npm ci --no-audit --no-fund --loglevel=error)
fi
cmake --preset default >/dev/null
cmake --build --preset default
scripts/check-format.sh
# The fuzz targets are built (with clang and the sanitizers), not run.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers
ctest --preset default "$@"
