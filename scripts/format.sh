#!/usr/bin/env bash
# Formats the whole tree in one go: the C++ sources with clang-format
# (.clang-format) and the web code with prettier (web/.prettierrc.json).
# `make lint` checks that the tree is left as this leaves it. Data files
# (JSON fixtures, golden outputs) are not touched: their bytes are tested.
# Stylesheets keep their hand layout, one rule a line, which prettier has no
# setting for; they are left out.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z '*.cpp' '*.hpp' | xargs -0 -r -n 50 -P "$(nproc)" clang-format -i
cd web && npx prettier --log-level warn --write "**/*.{ts,tsx,mts,mjs,js}"
