#!/usr/bin/env bash
# Builds the Debian package from a Release build in build/package and prints its path:
# build/package/tazrin_<version>_amd64.deb, the version being the program's own (build number
# and short revision). What the package holds: packaging/CMakeLists.txt.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=build/package
export CCACHE_NOHASHDIR=1
# Configured every time: the version is fixed when the build is configured.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAZRIN_TESTS=OFF -DTAZRIN_BENCH=OFF
cmake --build "$build" --target tazrin tazrin-pb
rm -f "$build"/tazrin_*.deb
cpack --config "$build/CPackConfig.cmake" -B "$build"
ls "$build"/tazrin_*_amd64.deb
