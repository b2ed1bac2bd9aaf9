#!/usr/bin/env bash
# Loads the framework's version endpoint (bench_server) with wrk, next to two baselines
# answering the same bytes: Go's net/http (reference.go) and nginx serving a static file.
# Prints requests/s, p50/p99 latency and bench_server's idle memory, then stops everything.
# Loopback only; ends by itself (about DURATION * ROUNDS * 6 seconds plus the build).
#
# Settings (environment): DURATION seconds per wrk run (5), ROUNDS of runs (3),
# CONNECTIONS ("64 256"), THREADS wrk threads (2), WORKERS bench_server's worker pool (64),
# BUILD_DIR (build/bench-rel), OUT a folder that keeps the raw wrk outputs,
# PIN=1 to run the servers on the last core and wrk on the others (so that the load
# generator does not take the servers' CPU; needs 2 cores or more), else all share them.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build/bench-rel}
duration=${DURATION:-5}
connections=${CONNECTIONS:-64 256}
threads=${THREADS:-2}
workers=${WORKERS:-64}
rounds=${ROUNDS:-3}
pin=${PIN:-0}
servers=(zel go nginx)

me=run.sh
source "$root/bench/lib.sh"
require_tools wrk nginx go curl cmake
chmod 755 "$tmp"  # nginx's workers run as an unprivileged user and read www/ from here
declare -A port

echo "load before: $(uptime)"

# The CPU sets of the servers and of wrk; no prefix when they share every core.
on_server=() on_wrk=()
if [[ $pin == 1 ]]; then
  last=$(($(nproc) - 1))
  ((last >= 1)) || { echo "run.sh: PIN=1 needs 2 cores or more" >&2; exit 1; }
  on_server=(taskset -c "$last")
  on_wrk=(taskset -c "0-$((last - 1))")
fi

# --- build ---
build_targets "$build" bench_server
go_build "$tmp/reference" "$here/reference.go"

# --- start ---
"${on_server[@]}" "$build/bench/bench_server" 0 --workers="$workers" >"$tmp/zel.log" 2>"$tmp/zel.log.err" &
pid[zel]=$!
port[zel]=$(wait_line zel "$tmp/zel.log" 'ready on 127\.0\.0\.1:\([0-9]*\)')

"${on_server[@]}" "$tmp/reference" 0 >"$tmp/go.log" 2>"$tmp/go.log.err" &
pid[go]=$!
port[go]=$(wait_line go "$tmp/go.log" 'ready on 127\.0\.0\.1:\([0-9]*\)')

# nginx takes its port from the configuration: ask the kernel for a free one.
port[nginx]=$(free_port)
mkdir -p "$tmp/www/api"
curl -sf "http://127.0.0.1:${port[zel]}/api/version" -o "$tmp/www/api/version"
chmod -R a+rX "$tmp/www"
sed -e "s|@DIR@|$tmp|g" -e "s|@PORT@|${port[nginx]}|g" "$here/nginx.conf.in" >"$tmp/nginx.conf"
"${on_server[@]}" nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log" >"$tmp/nginx.log" 2>&1 &
pid[nginx]=$!
for i in $(seq 100); do
  curl -sf "http://127.0.0.1:${port[nginx]}/api/version" -o /dev/null && break
  if ((i == 100)) || ! kill -0 "${pid[nginx]}" 2>/dev/null; then
    echo "run.sh: nginx did not start:" >&2
    cat "$tmp/nginx.log" "$tmp/nginx-error.log" >&2 || true
    exit 1
  fi
  sleep 0.1
done

# --- same answer from all three ---
for s in "${servers[@]}"; do
  code=$(curl -s -o "$tmp/body.$s" -w '%{http_code}' "http://127.0.0.1:${port[$s]}/api/version")
  [[ $code == 200 ]] || { echo "run.sh: $s answered HTTP $code" >&2; exit 1; }
done
for s in go nginx; do
  cmp -s "$tmp/body.zel" "$tmp/body.$s" || {
    echo "run.sh: $s answers other bytes than bench_server:" >&2
    diff "$tmp/body.zel" "$tmp/body.$s" >&2 || true
    exit 1
  }
done
echo "bodies: identical, $(wc -c <"$tmp/body.zel") bytes"

# VmRSS in KiB of a process and its children (nginx's workers).
rss_kib() {
  local total=0 p kib
  for p in "$1" $(pgrep -P "$1" || true); do
    kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || true)
    total=$((total + ${kib:-0}))
  done
  echo "$total"
}
# CPU time in clock ticks used so far by a process and its children (nginx's workers).
cpu_ticks() {
  local total=0 p t
  for p in "$1" $(pgrep -P "$1" || true); do
    t=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || true)
    total=$((total + ${t:-0}))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)
sleep 1
rss_start=$(rss_kib "${pid[zel]}")
go_rss_start=$(rss_kib "${pid[go]}")

# --- load ---
# wrk's latency figures in microseconds.
to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "s") n *= 1e6; else if (u == "ms") n *= 1e3; else if (u == "m") n *= 6e7
    printf "%.0f", n }'
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
  END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A rps p50 p99 errs cpu
url() { echo "http://127.0.0.1:${port[$1]}/api/version"; }

for s in "${servers[@]}"; do  # warm-up, not recorded
  timeout 30 "${on_wrk[@]}" wrk -t"$threads" -c64 -d2s "$(url "$s")" >/dev/null
done
# The servers take turns, round after round, so that a slow spell of the host falls on all
# of them alike; each figure is the median of the rounds.
for r in $(seq "$rounds"); do
  for c in $connections; do
    for s in "${servers[@]}"; do
      out=$tmp/wrk.$s.$c.$r
      t0=$(cpu_ticks "${pid[$s]}")
      timeout $((duration + 30)) "${on_wrk[@]}" wrk -t"$threads" -c"$c" -d"${duration}s" --latency "$(url "$s")" >"$out"
      t1=$(cpu_ticks "${pid[$s]}")
      # The server's own CPU time per answered request: steadier than req/s on a busy machine.
      cpu[$s.$c]+=" $(awk -v t=$((t1 - t0)) -v hz="$hz" '/ requests in / {printf "%.1f", t / hz * 1e6 / $1}' "$out")"
      rps[$s.$c]+=" $(awk '/^Requests\/sec:/ {print $2}' "$out")"
      p50[$s.$c]+=" $(to_us "$(awk '$1 == "50%" {print $2}' "$out")")"
      p99[$s.$c]+=" $(to_us "$(awk '$1 == "99%" {print $2}' "$out")")"
      errs[$s.$c]=$(( ${errs[$s.$c]:-0} + $(awk '/Socket errors:|Non-2xx/ {
          for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+,?$/) { sub(",", "", $i); n += $i } }
          END { print n + 0 }' "$out") ))
      echo "round $r, wrk -c$c $s: $(awk '/^Requests\/sec:/ {print $2}' "$out") req/s, p99 $(awk '$1 == "99%" {print $2}' "$out"), server CPU ${cpu[$s.$c]##* } us/req"
    done
  done
done
for key in "${!rps[@]}"; do
  # shellcheck disable=SC2086 # the lists split on blanks
  { rps[$key]=$(median ${rps[$key]}); p50[$key]=$(median ${p50[$key]}); p99[$key]=$(median ${p99[$key]}); cpu[$key]=$(median ${cpu[$key]}); }
done
sleep 2
rss_after=$(rss_kib "${pid[zel]}")
go_rss_after=$(rss_kib "${pid[go]}")
nginx_rss=$(rss_kib "${pid[nginx]}")

if [[ -n ${OUT:-} ]]; then
  mkdir -p "$OUT"
  cp "$tmp"/wrk.* "$OUT"/
fi

# --- summary ---
echo
echo "load after: $(uptime)"
if [[ $pin == 1 ]]; then
  echo "wrk -t$threads, medians of $rounds runs of ${duration}s; the servers on core $last, wrk on cores 0-$((last - 1))"
else
  echo "wrk -t$threads, medians of $rounds runs of ${duration}s; wrk and the servers share the machine's $(nproc) cores"
fi
printf '%-6s %6s %12s %10s %10s %7s %12s %10s %10s\n' server conns 'req/s' 'p50 us' 'p99 us' errors \
  'cpu us/req' 'rps/go' 'p99/go'
for c in $connections; do
  for s in "${servers[@]}"; do
    printf '%-6s %6s %12s %10s %10s %7s %12s %10s %10s\n' "$s" "$c" "${rps[$s.$c]}" "${p50[$s.$c]}" \
      "${p99[$s.$c]}" "${errs[$s.$c]}" "${cpu[$s.$c]}" \
      "$(awk -v a="${rps[$s.$c]}" -v b="${rps[go.$c]}" 'BEGIN {printf "%.2f", a / b}')" \
      "$(awk -v a="${p99[$s.$c]}" -v b="${p99[go.$c]}" 'BEGIN {printf "%.2f", a / b}')"
  done
done
printf 'idle RSS: bench_server %.1f MiB after start, %.1f MiB after the load; go %.1f / %.1f MiB; nginx (master and workers) %.1f MiB\n' \
  "$(awk -v k="$rss_start" 'BEGIN {print k / 1024}')" "$(awk -v k="$rss_after" 'BEGIN {print k / 1024}')" \
  "$(awk -v k="$go_rss_start" 'BEGIN {print k / 1024}')" "$(awk -v k="$go_rss_after" 'BEGIN {print k / 1024}')" \
  "$(awk -v k="$nginx_rss" 'BEGIN {print k / 1024}')"

# Targets are reported, never enforced: the figures depend on what else runs.
verdict() { awk -v a="$1" -v b="$2" 'BEGIN {print (a >= b) ? "met" : "missed"}'; }
for c in $connections; do
  echo "target req/s >= 1.3 x go at $c connections: $(verdict "${rps[zel.$c]}" "$(awk -v g="${rps[go.$c]}" 'BEGIN {print 1.3 * g}')")"
done
last=${connections##* }
echo "target p99 <= go at $last connections: $(verdict "${p99[go.$last]}" "${p99[zel.$last]}")"
echo "target idle RSS <= 25 MiB: $(verdict $((25 * 1024)) "$(( rss_start > rss_after ? rss_start : rss_after ))")"

stop_all
grep -q 'stopped on signal' "$tmp/zel.log" && echo "bench_server: stopped cleanly" ||
  echo "bench_server: no clean stop" >&2
