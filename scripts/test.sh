#!/usr/bin/env bash
# Sets up, builds and runs every test: the interface's unit and browser tests, the C++ tests
# with the end-to-end tests of the real application under Xvfb, and the C++ unit tests again
# in a sanitizer build (ASan + UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

jobs=$(nproc)
if [ -f interface/package.json ]; then
  (cd interface && npm test)
fi

BUILD_DIR=build-asan bash -c 'cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOV_SANITIZE=ON -DOV_BUILD_APP=OFF -DOV_BUILD_BENCH=OFF && cmake --build build-asan'
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs"

ctest --test-dir build --output-on-failure -j "$jobs"
