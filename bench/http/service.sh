#!/usr/bin/env bash
# The service's request path under load: the real tazrin binary's GET /api/version, the
# token-checked GET /api/auth (no jid) and GET /api/bind, side by side in the same rounds with
# the Go reference's version endpoint (reference.go) and nginx serving tazrin's version answer
# as a file. Each round runs every series at every connection count twice: with wrk and the
# servers sharing the cores, then with the servers on the last core and wrk on the others.
# Prints requests/s, p50/p99 latency and CPU time per request (medians of the rounds), the
# ratios to Go and nginx, tazrin's idle memory and the targets met or missed, then stops
# everything. Loopback only; ends by itself (about ROUNDS * 2 * 2 * 5 * (DURATION + 1) s
# plus the build).
#
# Settings (environment): DURATION seconds per wrk run (3), ROUNDS (3), CONNECTIONS
# ("64 256"), THREADS wrk threads (2), BUILD_DIR (build/bench-rel), OUT a folder that keeps
# the raw wrk outputs.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build/bench-rel}
duration=${DURATION:-3}
rounds=${ROUNDS:-3}
connections=${CONNECTIONS:-64 256}
threads=${THREADS:-2}

me=service.sh
source "$root/bench/lib.sh"
require_tools wrk nginx go curl cmake oathtool zbarimg taskset
last=$(($(nproc) - 1))
((last >= 1)) || { echo "$me: the pinned mode needs 2 cores or more" >&2; exit 1; }
chmod 755 "$tmp"  # nginx's workers run as an unprivileged user and read www/ from here

echo "load before: $(uptime)"
build_targets "$build" tazrin erpsim
go_build "$tmp/reference" "$here/reference.go"

# --- the service, an administrator's token and one bound CPU ---
start_service "$build"
base=http://127.0.0.1:$port
sleep 1
rss_idle=$(awk '/^VmRSS:/ {print $2}' "/proc/${pid[tazrin]}/status")
token=$(admin_token "$base")
curl -sf -X POST "$base/api/stock/cpu?t=$token&cpuid=CPU-BENCH" -o /dev/null
curl -sf -X POST "$base/api/bind?t=$token&cpuid=CPU-BENCH&board=SN-BENCH" -o /dev/null

# --- the baselines ---
"$tmp/reference" 0 >"$tmp/go.log" 2>"$tmp/go.log.err" &
pid[go]=$!
go_port=$(wait_line go "$tmp/go.log" 'ready on 127\.0\.0\.1:\([0-9]*\)')
nginx_port=$(free_port)
mkdir -p "$tmp/www/api"
curl -sf "$base/api/version" -o "$tmp/www/api/version"
chmod -R a+rX "$tmp/www"
sed -e "s|@DIR@|$tmp|g" -e "s|@PORT@|$nginx_port|g" "$here/nginx.conf.in" >"$tmp/nginx.conf"
nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log" >"$tmp/nginx.log" 2>&1 &
pid[nginx]=$!
for i in $(seq 100); do
  curl -sf "http://127.0.0.1:$nginx_port/api/version" -o /dev/null && break
  ((i < 100)) && kill -0 "${pid[nginx]}" 2>/dev/null || {
    echo "$me: nginx did not start:" >&2
    cat "$tmp/nginx.log" "$tmp/nginx-error.log" >&2 || true
    exit 1
  }
  sleep 0.1
done

declare -A url proc
url[version]=$base/api/version proc[version]=tazrin
url[auth]="$base/api/auth?t=$token" proc[auth]=tazrin
url[bind]="$base/api/bind?t=$token&cpuid=CPU-BENCH" proc[bind]=tazrin
url[go]=http://127.0.0.1:$go_port/api/version proc[go]=go
url[nginx]=http://127.0.0.1:$nginx_port/api/version proc[nginx]=nginx
series=(version auth bind go nginx)
for s in "${series[@]}"; do
  body=$(curl -sf "${url[$s]}") || { echo "$me: $s does not answer" >&2; exit 1; }
  [[ $body == *'"code": 200'* ]] || { echo "$me: $s answers $body" >&2; exit 1; }
done
cmp -s <(curl -s "${url[version]}") <(curl -s "${url[nginx]}") ||
  { echo "$me: nginx does not serve tazrin's version answer" >&2; exit 1; }

# --- load ---
# The processes of a server: itself and its children (nginx's workers).
procs() { echo "$1" $(pgrep -P "$1" || true); }
cpu_ticks() {
  local total=0 p t
  for p in $(procs "$1"); do
    t=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || true)
    total=$((total + ${t:-0}))
  done
  echo "$total"
}
# place CPUS: every thread of every server (and the simulator) on CPUS.
place() {
  local name p
  for name in "${!pid[@]}"; do
    for p in $(procs "${pid[$name]}"); do taskset -a -cp "$1" "$p" >/dev/null; done
  done
}
to_us() {
  awk -v v="$1" 'BEGIN { n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "s") n *= 1e6; else if (u == "ms") n *= 1e3; else if (u == "m") n *= 6e7
    printf "%.0f", n }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
  END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
hz=$(getconf CLK_TCK)
modes=(shared pinned)
declare -A rps p50 p99 errs cpu

for s in "${series[@]}"; do timeout 30 wrk -t"$threads" -c64 -d2s "${url[$s]}" >/dev/null; done
# Every series takes its turn in every round and mode, so that a slow spell of the host
# falls on all of them alike.
for r in $(seq "$rounds"); do
  for m in "${modes[@]}"; do
    on_wrk=()
    if [[ $m == pinned ]]; then
      place "$last"
      on_wrk=(taskset -c "0-$((last - 1))")
    else
      place "0-$last"
    fi
    for c in $connections; do
      for s in "${series[@]}"; do
        k=$m.$c.$s out=$tmp/wrk.$m.$c.$s.$r
        t0=$(cpu_ticks "${pid[${proc[$s]}]}")
        timeout $((duration + 30)) "${on_wrk[@]}" wrk -t"$threads" -c"$c" -d"${duration}s" --latency "${url[$s]}" >"$out"
        t1=$(cpu_ticks "${pid[${proc[$s]}]}")
        cpu[$k]+=" $(awk -v t=$((t1 - t0)) -v hz="$hz" '/ requests in / {printf "%.1f", t / hz * 1e6 / $1}' "$out")"
        rps[$k]+=" $(awk '/^Requests\/sec:/ {print $2}' "$out")"
        p50[$k]+=" $(to_us "$(awk '$1 == "50%" {print $2}' "$out")")"
        p99[$k]+=" $(to_us "$(awk '$1 == "99%" {print $2}' "$out")")"
        errs[$k]=$((${errs[$k]:-0} + $(awk '/Socket errors:|Non-2xx/ {
            for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) { sub(",", "", $i); n += $i } }
            END { print n + 0 }' "$out")))
      done
    done
    echo "round $r, $m: done"
  done
done
place "0-$last"
for k in "${!rps[@]}"; do
  # shellcheck disable=SC2086 # the lists split on blanks
  { rps[$k]=$(median ${rps[$k]}); p50[$k]=$(median ${p50[$k]}); p99[$k]=$(median ${p99[$k]}); cpu[$k]=$(median ${cpu[$k]}); }
done
sleep 2
rss_after=$(awk '/^VmRSS:/ {print $2}' "/proc/${pid[tazrin]}/status")
if [[ -n ${OUT:-} ]]; then
  mkdir -p "$OUT"
  cp "$tmp"/wrk.* "$OUT"/
fi

# --- summary ---
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
verdict() { awk -v a="$1" -v b="$2" 'BEGIN {print (a >= b) ? "met" : "missed"}'; }
echo
echo "load after: $(uptime)"
echo "wrk -t$threads, medians of $rounds rounds of ${duration}s; shared: all on $(nproc) cores;" \
  "pinned: servers on core $last, wrk on 0-$((last - 1))"
for m in "${modes[@]}"; do
  echo
  printf '%-7s %-8s %6s %10s %8s %8s %7s %11s %7s %9s\n' mode series conns 'req/s' 'p50 us' \
    'p99 us' errors 'cpu us/req' 'rps/go' 'rps/nginx'
  for c in $connections; do
    for s in "${series[@]}"; do
      k=$m.$c.$s
      printf '%-7s %-8s %6s %10s %8s %8s %7s %11s %7s %9s\n' "$m" "$s" "$c" "${rps[$k]}" \
        "${p50[$k]}" "${p99[$k]}" "${errs[$k]}" "${cpu[$k]}" "$(ratio "${rps[$k]}" "${rps[$m.$c.go]}")" \
        "$(ratio "${rps[$k]}" "${rps[$m.$c.nginx]}")"
    done
  done
done
printf '\ntazrin RSS: %.1f MiB idle after start, %.1f MiB after the load\n' \
  "$(awk -v k="$rss_idle" 'BEGIN {print k / 1024}')" "$(awk -v k="$rss_after" 'BEGIN {print k / 1024}')"

# Targets are reported, never enforced: the figures depend on what else runs.
echo "targets (shared cores):"
top=${connections##* }
for c in $connections; do
  k=shared.$c
  echo "  /api/version >= 1.3 x go at $c: $(verdict "${rps[$k.version]}" "$(awk -v g="${rps[$k.go]}" 'BEGIN {print 1.3 * g}')")"
  echo "  /api/version >= 0.9 x nginx at $c: $(verdict "${rps[$k.version]}" "$(awk -v g="${rps[$k.nginx]}" 'BEGIN {print 0.9 * g}')")"
  for s in auth bind; do
    echo "  /api/$s >= 1.0 x go's version at $c: $(verdict "${rps[$k.$s]}" "${rps[$k.go]}")"
  done
done
for s in version auth bind; do
  echo "  $s p99 <= go's at $top: $(verdict "${p99[shared.$top.go]}" "${p99[shared.$top.$s]}")"
done
echo "  idle RSS <= 25 MiB: $(verdict $((25 * 1024)) "$rss_idle")"
