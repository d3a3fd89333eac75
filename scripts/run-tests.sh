#!/usr/bin/env bash
# Runs every test suite against the given build directory: the C++ tests
# (CTest), the business operations and UI logic (Vitest), and the end-to-end
# tests of the real programs under Xvfb. Expected to run inside the test
# network namespace (scripts/in-netns.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-test}
mkdir -p artifacts
status=0

echo "== C++ tests"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" || status=1

echo "== web tests"
(cd web && npx vitest run) || status=1

echo "== fuzz targets (bounded)"
fuzz/run.sh "${FUZZ_SECONDS:-30}" || status=1

if [[ -x e2e/run.sh ]]; then
  echo "== end-to-end tests"
  e2e/run.sh "$build" || status=1
fi

exit $status
