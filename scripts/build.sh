#!/usr/bin/env bash
# Builds the interface and the program into build/ (BUILD_DIR to change it).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD_DIR:-build}"
if [ -f interface/package.json ]; then
  (cd interface && npm run build)
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build"
