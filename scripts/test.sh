#!/usr/bin/env bash
# Installs what is missing, builds everything (application, tests, benchmarks), runs every test, then runs each
# fuzz target for a short fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
jobs="$(nproc)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600
scripts/fuzz.sh
