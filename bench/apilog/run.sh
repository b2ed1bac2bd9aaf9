#!/usr/bin/env bash
# The API call log of the real service (Release build), wrk on GET /api/version, three
# services side by side:
#  - "off": the call log off;
#  - "healthy": rate 1 to a collector that answers at once (sink.cpp: it counts records
#    without decoding them, at little cost, so the service's own cost is measured): its
#    throughput against "off";
#  - "hang": rate 1 to a second sink that holds every post (past the 3-second time-out):
#    its p99 against "healthy", its memory, the drops it logged, and a clean stop while it
#    hangs;
# and, once at the end, rate 1 to the ERP simulator's collector (which decodes and keeps every
# record, on the same cores) for comparison.
# Each round runs every service in turn, in a rotating order: a saturating wrk run
# (throughput), then one paced at about half the machine's rate (pace.lua), whose p99 is the
# service's latency rather than the wait for a core. Each ratio is the median of the rounds'
# own ratios: the machine is shared, and its speed drifts more than the effect measured, so
# the runs are short and the settings they compare follow each other closely.
# Prints the figures, stops everything. Loopback only; ends by itself.
#
# Settings (environment): DURATION seconds per wrk run (3), ROUNDS (10), CONNECTIONS of wrk
# (64), BUILD_DIR (build/apilog-bench).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build/apilog-bench}
duration=${DURATION:-3}
rounds=${ROUNDS:-10}
connections=${CONNECTIONS:-64}

me=run.sh
source "$root/bench/lib.sh"
require_tools wrk curl cmake

echo "load before: $(uptime)"

# --- build ---
build_targets "$build" tazrin erpsim apilog_sink

# --- the collectors ---
"$build/bench/apilog_sink" 0 >"$tmp/sink.log" 2>"$tmp/sink.log.err" &
pid[sink]=$!
sink=$(wait_line sink "$tmp/sink.log" 'ready on 127\.0\.0\.1:\([0-9]*\)')
"$build/bench/apilog_sink" 0 >"$tmp/hanging.log" 2>"$tmp/hanging.log.err" &
pid[hanging]=$!
hanging=$(wait_line hanging "$tmp/hanging.log" 'ready on 127\.0\.0\.1:\([0-9]*\)')
curl -sf "http://127.0.0.1:$hanging/sim/hang?on=1" >/dev/null
"$build/tools/erpsim/erpsim" -seed "$root/tools/erpsim/seed.yaml" -port 0 >"$tmp/collector.log" 2>"$tmp/collector.log.err" &
pid[collector]=$!
collector=$(wait_line collector "$tmp/collector.log" 'listening on 127\.0\.0\.1:\([0-9]*\)')
# records PORT: how many records the collector on PORT has taken.
records() { curl -s "http://127.0.0.1:$1/sim/submit" | sed -n 's/.*"records": *\([0-9]*\).*/\1/p'; }

to_us() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "s") n *= 1e6; else if (u == "ms") n *= 1e3; else if (u == "m") n *= 6e7
    printf "%.0f", n }'
}
# rss_mib NAME: the resident memory of service NAME.
rss_mib() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/${pid[tazrin.$1]}/status"; }
# CPU seconds a process used so far.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", a - b}'; }

declare -A svc_port svc_collector
# service NAME [COLLECTOR-PORT]: starts service NAME, with the call log at rate 1 to the
# collector when one is given, and warms it up.
service() {
  local instance=$1
  if [[ -n ${2:-} ]]; then
    start_service "$build" "api_log: {logger: '127.0.0.1:$2', filter: [{expr: /api/version, rate: 1}]}"
  else
    start_service "$build"
  fi
  svc_port[$1]=$port
  svc_collector[$1]=${2:-}
  timeout 30 wrk -t2 -c"$connections" -d2s "http://127.0.0.1:$port/api/version" >/dev/null
}

declare -A rps p50 p99 reqs posted cpu_svc cpu_col paced_rps paced_p99
# run NAME ROUND: wrk on /api/version of service NAME; counts the records its collector took
# meanwhile.
run() {
  local name=$1 k=$1.$2 out=$tmp/wrk.$1.$2 r0=0 c0=0 s0 cpid=""
  local url=http://127.0.0.1:${svc_port[$1]}/api/version cport=${svc_collector[$1]}
  [[ $cport == "$sink" ]] && cpid=${pid[sink]}
  [[ $cport == "$collector" ]] && cpid=${pid[collector]}
  [[ -n $cpid ]] && r0=$(records "$cport") && c0=$(cpu_s "$cpid")
  s0=$(cpu_s "${pid[tazrin.$name]}")
  timeout $((duration + 30)) wrk -t2 -c"$connections" -d"${duration}s" --latency "$url" >"$out"
  cpu_svc[$k]=$(minus "$(cpu_s "${pid[tazrin.$name]}")" "$s0")
  cpu_col[$k]=-
  [[ -n $cpid ]] && cpu_col[$k]=$(minus "$(cpu_s "$cpid")" "$c0")
  posted[$k]=-
  if [[ -n $cpid ]]; then
    sleep 1.5  # the last records go out at the next tick
    posted[$k]=$(($(records "$cport") - r0))
  fi
  rps[$k]=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  reqs[$k]=$(awk '/requests in/ {print $1}' "$out")
  p50[$k]=$(to_us "$(awk '$1 == "50%" {print $2}' "$out")")
  p99[$k]=$(to_us "$(awk '$1 == "99%" {print $2}' "$out")")
  grep -E 'Non-2xx|Socket errors' "$out" || true
}
# paced NAME ROUND: wrk at about half the machine's rate (pace.lua) on service NAME: its p99.
paced() {
  local out=$tmp/paced.$1.$2
  timeout $((duration + 30)) wrk -t2 -c"$connections" -d"${duration}s" --latency \
    -s "$here/pace.lua" "http://127.0.0.1:${svc_port[$1]}/api/version" >"$out"
  paced_rps[$1.$2]=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$out")
  paced_p99[$1.$2]=$(to_us "$(awk '$1 == "99%" {print $2}' "$out")")
  grep -E 'Non-2xx|Socket errors' "$out" || true
}

# stop_service NAME: TERM to service NAME and its ERP simulator; prints how long the service
# took.
stop_service() {
  local t0
  t0=$(date +%s.%N)
  kill -TERM "${pid[tazrin.$1]}" "${pid[erpsim.$1]}" 2>/dev/null || true
  while kill -0 "${pid[tazrin.$1]}" 2>/dev/null; do sleep 0.05; done
  minus "$(date +%s.%N)" "$t0"
  wait "${pid[erpsim.$1]}" 2>/dev/null || true
  unset "pid[tazrin.$1]" "pid[erpsim.$1]"
}

service off
service healthy "$sink"
service hang "$hanging"
sleep 4  # the warm-up's posts to the hanging sink run into their time-out
rss_before_hang=$(rss_mib hang)

# --- rounds: each service in turn, the order rotating, so that the machine's drift falls
# on every setting alike ---
order=(off healthy hang)
for i in $(seq "$rounds"); do
  for j in 0 1 2; do run "${order[(i + j) % 3]}" "$i"; done
  for j in 0 1 2; do paced "${order[(i + j) % 3]}" "$i"; done
done
rss_healthy=$(rss_mib healthy)
rss_hang=$(rss_mib hang)
drops=$(grep -c 'call records dropped' "$tmp/svc.hang/logs/log" || true)
failed=$(grep -c 'call records not posted' "$tmp/svc.hang/logs/log" || true)
# A clean stop with records queued while the collector still hangs.
for _ in 1 2 3 4 5; do curl -s -o /dev/null "http://127.0.0.1:${svc_port[hang]}/api/version"; done
stop_s=$(stop_service hang)
stop_service off >/dev/null
stop_service healthy >/dev/null

# --- the simulator's collector, once ---
service erpsim "$collector"
run erpsim 1
stop_service erpsim >/dev/null

# median_of: the median of the numbers on standard input (of the middle two, their mean).
median_of() {
  sort -g | awk '{v[NR] = $1} END {m = int((NR + 1) / 2); printf "%.6g\n", NR % 2 ? v[m] : (v[m] + v[m + 1]) / 2}'
}
# median NAME FIELD: the median over the rounds of run NAME.
median() {
  local -n field=$2
  local k
  for k in "${!field[@]}"; do [[ $k == "$1".* ]] && echo "${field[$k]}"; done | median_of
}
# ratios A B FIELD: for each round, FIELD of run A over that of run B in the same round, which
# the machine's drift touches far less than runs minutes apart.
ratios() {
  local -n field=$3
  local i
  for i in $(seq "$rounds"); do
    awk -v a="${field[$1.$i]}" -v b="${field[$2.$i]}" 'BEGIN {printf "%.2f\n", a / b}'
  done
}
# verdict VALUE OP LIMIT: "met" or "missed".
verdict() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN {ok = op == ">=" ? v >= l : v <= l; print ok ? "met" : "missed"}'; }

echo
echo "load after: $(uptime)"
echo "wrk -t2 -c$connections, ${duration}s per run on GET /api/version, $rounds rounds; wrk, the services and the collectors share the machine's $(nproc) cores"
echo "each run: round, req/s, p50 us, p99 us (saturated), requests, records the collector took, CPU seconds of the service and of the collector, then req/s and p99 us paced at about half the machine's rate"
declare -A names=([off]="call log off" [healthy]="rate 1, sink answering" [hang]="rate 1, sink hanging"
  [erpsim]="rate 1, simulator's collector")
for r in off healthy hang erpsim; do
  for k in $(printf '%s\n' "${!rps[@]}" | grep "^$r\." | sort -t. -k2,2n); do
    printf '%-30s %s %9s %6s %6s %8s %8s %6ss %5ss %7s %6s\n' "${names[$r]}" "${k#*.}" "${rps[$k]}" \
      "${p50[$k]}" "${p99[$k]}" "${reqs[$k]}" "${posted[$k]}" "${cpu_svc[$k]}" "${cpu_col[$k]}" \
      "${paced_rps[$k]:--}" "${paced_p99[$k]:--}"
  done
done
echo "the service with the hanging sink: $drops drop reports and $failed failed posts in its log; RSS ${rss_before_hang} MiB before the rounds and ${rss_hang} MiB after (the healthy one's ${rss_healthy} MiB); clean stop with records queued took ${stop_s} s"
r=$(ratios healthy off rps | median_of)
echo "throughput rate 1 / off, per round: $(ratios healthy off rps | paste -sd' '); median $r (target >= 0.9: $(verdict "$r" ">=" 0.9))"
echo "throughput rate 1 with the sink hanging / off, per round: $(ratios hang off rps | paste -sd' ')"
echo "throughput rate 1 to the simulator's collector / median off: $(awk -v a="${rps[erpsim.1]}" -v b="$(median off rps)" 'BEGIN {printf "%.2f", a / b}')"
r=$(ratios hang healthy paced_p99 | median_of)
echo "paced p99 hanging / answering, per round: $(ratios hang healthy paced_p99 | paste -sd' '); median $r (target <= 1.2: $(verdict "$r" "<=" 1.2))"
echo "saturated p99 hanging / answering, per round: $(ratios hang healthy p99 | paste -sd' ')"
stop_all
