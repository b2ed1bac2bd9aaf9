#!/usr/bin/env bash
# Builds the Release binaries and runs the service against the ERP simulator with the sample
# configuration, in the folder run/ (kept between runs: database, logs, uploads).
# Ports: TAZRIN_PORT (default 8080) and ERPSIM_PORT (default 8081). Ctrl-C stops both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=build/release
export CCACHE_NOHASHDIR=1  # share ccache's objects with other build folders
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAZRIN_TESTS=OFF >/dev/null
cmake --build "$build" --target tazrin erpsim

tazrin_port=${TAZRIN_PORT:-8080}
erpsim_port=${ERPSIM_PORT:-8081}
run=$PWD/run
mkdir -p "$run"
sed -e "s/@TAZRIN_PORT@/$tazrin_port/g" -e "s/@ERPSIM_PORT@/$erpsim_port/g" \
  scripts/sample/tazrin.yaml >"$run/tazrin.yaml"
cp scripts/sample/stations.yaml "$run/stations.yaml"

pids=()
stop() {
  trap - INT TERM
  kill -TERM "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
}
trap 'stop; exit 0' INT TERM

"$build/tools/erpsim/erpsim" -seed tools/erpsim/seed.yaml -port "$erpsim_port" >"$run/erpsim.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  grep -q "listening" "$run/erpsim.out" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q "listening" "$run/erpsim.out"; then
  cat "$run/erpsim.out" >&2
  stop
  exit 1
fi
echo "ERP simulator: http://127.0.0.1:$erpsim_port (its calls are logged in $run/erpsim.out)"

"$build/src/tazrin/tazrin" -conf "$run/tazrin.yaml" &
pids+=($!)
for _ in $(seq 100); do
  curl -fsS "http://127.0.0.1:$tazrin_port/api/version" >/dev/null 2>&1 && break
  if ! kill -0 "${pids[1]}" 2>/dev/null; then
    stop
    exit 1
  fi
  sleep 0.1
done
echo "tazrin: http://127.0.0.1:$tazrin_port/ (console), /api (endpoints); log in $run/logs"
echo "Ctrl-C stops both."
wait "${pids[1]}" || true
stop
