#!/usr/bin/env bash
# Builds the Release binary and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAZRIN_TESTS=OFF
cmake --build "$build" --target tazrin
"$build/src/tazrin/tazrin" -version
