#!/usr/bin/env bash
# Loads GET /api/bind (access-token check, the user reloaded from the store, one CPU record
# read) on the real tazrin binary with wrk, beside the same process's /api/version and the Go
# reference of the framework benchmark (bench/http/reference.go answering /api/version).
# Prints requests/s, p50/p99 latency and each server's CPU time per request, then stops
# everything. Loopback only; ends by itself.
#
# Settings (environment): DURATION seconds per wrk run (10), CONNECTIONS ("64 256"),
# THREADS wrk threads (2), BUILD_DIR (build/keystore-rel, a Release build with tazrin and
# erpsim).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build/keystore-rel}
duration=${DURATION:-10}
connections=${CONNECTIONS:-64 256}
threads=${THREADS:-2}
py=/usr/bin/python3

me=bind.sh
source "$root/bench/lib.sh"
require_tools wrk go curl cmake oathtool zbarimg

echo "load before: $(uptime)"
build_targets "$build" tazrin erpsim
go_build "$tmp/reference" "$root/bench/http/reference.go"

# --- the ERP simulator and the service ---
"$build/tools/erpsim/erpsim" -seed "$root/tools/erpsim/seed.yaml" -port 0 >"$tmp/erp.log" 2>"$tmp/erp.log.err" &
pid[erp]=$!
erp_port=$(wait_line erp "$tmp/erp.log" 'listening on 127\.0\.0\.1:\([0-9]*\)')
svc_port=$(free_port)
echo "st01: {ident: ST01, memo: bench, models: [PLB7]}" >"$tmp/stations.yaml"
cat >"$tmp/svc.yaml" <<EOF
http_port: $svc_port
database: data.db
station_cfg: stations.yaml
frs_addr: http://127.0.0.1:$erp_port
ccs_addr: http://127.0.0.1:$erp_port
gui_path: no-console-here
logging: {path: logs}
token_seed: bind-bench
erp: {addr: 'http://127.0.0.1:$erp_port', api_key: tazrin-dev, api_secret: dGF6cmluLWRldi1lcnAtYXBpLXNlY3JldC0zMmJ5dGU, totp_secret: ORQXU4TJNYWWIZLWFV2G65DQFVZWKZLE}
EOF
"$build/src/tazrin/tazrin" -conf "$tmp/svc.yaml" >"$tmp/svc.log" 2>"$tmp/svc.log.err" &
pid[tazrin]=$!
wait_line tazrin "$tmp/svc.log" '\(service on port\)' >/dev/null
base=http://127.0.0.1:$svc_port
for _ in $(seq 100); do curl -sf "$base/api/version" -o /dev/null && break; sleep 0.1; done

# --- an administrator with a token, and one bound CPU ---
login=13800000001
password=$(curl -sf "$base/api/init?login=$login" | $py -c 'import json,sys; print(json.load(sys.stdin)["data"]["password"])')
curl -sf "$base/api/otp?login=$login" -o "$tmp/qr.png"
secret=$(zbarimg --nodbus -q --raw "$tmp/qr.png" | sed -n 's/.*secret=\([A-Z2-7]*\).*/\1/p')
token=$(curl -sf -X POST "$base/api/login" --data-urlencode "user=$login" --data-urlencode "pass=$password" \
  --data-urlencode "otp=$(oathtool --totp -b "$secret")" |
  $py -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
curl -sf -X POST "$base/api/stock/cpu?t=$token&cpuid=CPU-BENCH" -o /dev/null
curl -sf -X POST "$base/api/bind?t=$token&cpuid=CPU-BENCH&board=SN-BENCH" -o /dev/null
bind_url="$base/api/bind?t=$token&cpuid=CPU-BENCH"
curl -sf "$bind_url" | grep -q '"board": "SN-BENCH"' || { echo "bind.sh: /api/bind does not answer the binding" >&2; curl -s "$bind_url" >&2; exit 1; }

"$tmp/reference" 0 >"$tmp/go.log" 2>"$tmp/go.log.err" &
pid[go]=$!
go_port=$(wait_line go "$tmp/go.log" 'ready on 127\.0\.0\.1:\([0-9]*\)')

# --- load ---
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
to_us() {
  awk -v v="$1" 'BEGIN { n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "s") n *= 1e6; else if (u == "ms") n *= 1e3; else if (u == "m") n *= 6e7
    printf "%.0f", n }'
}
hz=$(getconf CLK_TCK)
declare -A url proc
url[bind]=$bind_url;                       proc[bind]=tazrin
url[version]=$base/api/version;            proc[version]=tazrin
url[go]=http://127.0.0.1:$go_port/api/version; proc[go]=go
series=(bind version go)
declare -A rps p50 p99 errs cpu
for s in "${series[@]}"; do timeout 30 wrk -t"$threads" -c64 -d2s "${url[$s]}" >/dev/null; done
for c in $connections; do
  for s in "${series[@]}"; do
    out=$tmp/wrk.$s.$c
    t0=$(cpu_ticks "${pid[${proc[$s]}]}")
    timeout $((duration + 30)) wrk -t"$threads" -c"$c" -d"${duration}s" --latency "${url[$s]}" >"$out"
    t1=$(cpu_ticks "${pid[${proc[$s]}]}")
    cpu[$s.$c]=$(awk -v t=$((t1 - t0)) -v hz="$hz" '/ requests in / {printf "%.1f", t / hz * 1e6 / $1}' "$out")
    rps[$s.$c]=$(awk '/^Requests\/sec:/ {print $2}' "$out")
    p50[$s.$c]=$(to_us "$(awk '$1 == "50%" {print $2}' "$out")")
    p99[$s.$c]=$(to_us "$(awk '$1 == "99%" {print $2}' "$out")")
    errs[$s.$c]=$(awk '/Socket errors:|Non-2xx/ { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) { sub(",", "", $i); n += $i } }
        END { print n + 0 }' "$out")
  done
done

echo "load after: $(uptime)"
echo "wrk -t$threads, ${duration}s per run; wrk, tazrin, the simulator and Go share $(nproc) cores"
printf '%-8s %6s %12s %10s %10s %7s %12s %8s\n' series conns 'req/s' 'p50 us' 'p99 us' errors 'cpu us/req' 'rps/go'
for c in $connections; do
  for s in "${series[@]}"; do
    printf '%-8s %6s %12s %10s %10s %7s %12s %8s\n' "$s" "$c" "${rps[$s.$c]}" "${p50[$s.$c]}" "${p99[$s.$c]}" \
      "${errs[$s.$c]}" "${cpu[$s.$c]}" "$(awk -v a="${rps[$s.$c]}" -v b="${rps[go.$c]}" 'BEGIN {printf "%.2f", a / b}')"
  done
done
