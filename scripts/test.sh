#!/usr/bin/env bash
# Sets up, builds and runs every test: the interface's unit and browser tests, the C++ tests
# with the end-to-end tests of the real application under Xvfb, and, in a sanitizer build
# (ASan + UBSan, leaks included), the C++ unit tests (the window shell's too) and the headless
# front end's test.
# Last, the Debian package is built, checked, installed, used and removed again.
# `bash scripts/test.sh sanitize` runs only the sanitizer part (the interface must be built);
# `bash scripts/test.sh package` only the package part (after a build);
# ASAN_BUILD_DIR names its build folder (build-asan by default).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The shell's unit tests open no display, so they run without Xvfb. The benchmarks are left out.
sanitize() (
  dir="${ASAN_BUILD_DIR:-build-asan}"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOV_SANITIZE=ON -DOV_BUILD_APP=ON -DOV_BUILD_BENCH=OFF
  cmake --build "$dir"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1
  ctest --test-dir "$dir" -L unit --no-tests=error --output-on-failure -j "$jobs"
  ctest --test-dir "$dir" -R '^cli_convert$' --no-tests=error --output-on-failure
)

# The Debian package, built from build/: validated, installed with apt-get, used from /usr/bin
# (the CLI and the window), then removed. It runs last, after every test of the build tree.
package() {
  xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" /usr/bin/python3 tests/package/test_package.py
}

if [ "${1:-}" = sanitize ]; then
  sanitize
  exit 0
fi
if [ "${1:-}" = package ]; then
  package
  exit 0
fi

bash scripts/setup.sh
bash scripts/build.sh
# Where the 3D Tiles validator's source is present setup.sh has installed it: its checks must
# run, not skip.
[ ! -d ../shared/tools/3d-tiles-validator ] || export OV_REQUIRE_TILES_VALIDATOR=1

if [ -f interface/package.json ]; then
  (cd interface && npm test)
fi

sanitize

ctest --test-dir build --output-on-failure -j "$jobs"

# A short bounded run of every fuzz target (AFL++ with the sanitizers); longer runs:
# bash scripts/fuzz.sh --seconds N
bash scripts/fuzz.sh --seconds 4

package
