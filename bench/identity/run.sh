#!/usr/bin/env bash
# The identity figures of the real service (Release build) against the ERP simulator:
#  1. /api/version latency probed at a fixed rate, alone and beside logins at a fixed rate
#     (each login is a real one: a fresh one-time code and a bcrypt check), by loadgen.go;
#  2. throughput of the token-checked GET /api/auth (no jid: token opening and one store read)
#     with wrk, next to the service's own /api/version and the Go reference of the framework
#     benchmark (bench/http/reference.go) answering its version endpoint.
# Prints the figures, stops everything. Loopback only; ends by itself.
#
# Settings (environment): DURATION seconds of each phase and wrk run (20), RATE logins a
# second (8), PROBE version probes a second (200), USERS (120), CONNECTIONS of wrk (64),
# BUILD_DIR (build/bench-rel).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build/bench-rel}
duration=${DURATION:-20}
rate=${RATE:-8}
probe=${PROBE:-200}
users=${USERS:-120}
connections=${CONNECTIONS:-64}

me=run.sh
source "$root/bench/lib.sh"
require_tools wrk go curl cmake zbarimg

echo "load before: $(uptime)"

# --- build ---
build_targets "$build" tazrin erpsim
go_build "$tmp/reference" "$root/bench/http/reference.go"
go_build "$tmp/loadgen" "$here/loadgen.go"

# --- start ---
start_service "$build" 'upload: {store: upload, queue: upload/queue}'

"$tmp/reference" 0 >"$tmp/go.log" 2>"$tmp/go.log.err" &
pid[go]=$!
go_port=$(wait_line go "$tmp/go.log" 'ready on 127\.0\.0\.1:\([0-9]*\)')

# --- 1: version latency beside logins ---
"$tmp/loadgen" -url "http://127.0.0.1:$port" -users "$users" -rate "$rate" -probe "$probe" \
  -duration "${duration}s" | tee "$tmp/loadgen.out" | grep -v '^token '
token=$(sed -n 's/^token //p' "$tmp/loadgen.out")
[[ -n $token ]] || { echo "run.sh: no token" >&2; exit 1; }
auth_code=$(curl -s "http://127.0.0.1:$port/api/auth?t=$token" | sed -n 's/.*"code": *\([0-9]*\).*/\1/p')
[[ $auth_code == 200 ]] || { echo "run.sh: /api/auth answered code $auth_code" >&2; exit 1; }

# --- 2: throughput ---
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "s") n *= 1e6; else if (u == "ms") n *= 1e3; else if (u == "m") n *= 6e7
    printf "%.0f", n }'
}
declare -A rps p50 p99
runs=(auth version go)
declare -A target=(
  [auth]="http://127.0.0.1:$port/api/auth?t=$token"
  [version]="http://127.0.0.1:$port/api/version"
  [go]="http://127.0.0.1:$go_port/api/version")
for r in "${runs[@]}"; do timeout 30 wrk -t2 -c"$connections" -d2s "${target[$r]}" >/dev/null; done
for r in "${runs[@]}"; do
  out=$tmp/wrk.$r
  timeout $((duration + 30)) wrk -t2 -c"$connections" -d"${duration}s" --latency "${target[$r]}" >"$out"
  rps[$r]=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  p50[$r]=$(to_us "$(awk '$1 == "50%" {print $2}' "$out")")
  p99[$r]=$(to_us "$(awk '$1 == "99%" {print $2}' "$out")")
  grep -E 'Non-2xx|Socket errors' "$out" || true
done

echo
echo "load after: $(uptime)"
echo "wrk -t2 -c$connections, ${duration}s per run; wrk and the servers share the machine's $(nproc) cores"
printf '%-28s %12s %10s %10s %8s\n' run 'req/s' 'p50 us' 'p99 us' 'rps/go'
declare -A names=([auth]="tazrin GET /api/auth?t=" [version]="tazrin GET /api/version" [go]="go reference /api/version")
for r in "${runs[@]}"; do
  printf '%-28s %12s %10s %10s %8s\n' "${names[$r]}" "${rps[$r]}" "${p50[$r]}" "${p99[$r]}" \
    "$(awk -v a="${rps[$r]}" -v b="${rps[go]}" 'BEGIN {printf "%.2f", a / b}')"
done
p99=$(sed -n 's/^version beside.*p99 \([0-9.]*\) ms.*/\1/p' "$tmp/loadgen.out")
echo "target /api/version p99 < 5 ms beside $rate logins/s: $(awk -v p="$p99" 'BEGIN {print (p < 5) ? "met" : "missed"}') ($p99 ms)"
stop_all
