#!/usr/bin/env bash
# The API call log of the real service (Release build), wrk on GET /api/version:
#  1. the call log off;
#  2. rate 1 to a collector that answers at once (sink.cpp: it counts records without decoding
#     them, so the service's own cost is measured): throughput against run 1;
#  3. rate 1, the same collector holding every post (past the 3-second time-out): p99 against
#     run 2, the service's memory, the drops it logged, and a clean stop while it hangs;
#  4. rate 1 to the ERP simulator's collector (which decodes and keeps every record, on the
#     same cores): for comparison.
# Each of runs 1 to 3 is a saturating wrk run (throughput), then one paced at about half the
# machine's rate (pace.lua), whose p99 is the service's latency rather than the wait for a
# core. Prints the figures, stops everything. Loopback only; ends by itself.
#
# Runs 1 to 3 take turns for ROUNDS rounds, and each ratio is the median of the rounds' own
# ratios: the machine is shared, and its speed drifts more than the effect measured.
#
# Settings (environment): DURATION seconds per wrk run (5), ROUNDS (5), CONNECTIONS of wrk
# (64), BUILD_DIR (build/apilog-bench).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build/apilog-bench}
duration=${DURATION:-5}
rounds=${ROUNDS:-5}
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
rss_mib() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/${pid[tazrin]}/status"; }
# CPU seconds a process used so far.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$1/stat"; }
minus() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", a - b}'; }

declare -A rps p50 p99 reqs posted cpu_svc cpu_col paced_rps paced_p99
# run NAME [COLLECTOR-PORT]: wrk on /api/version of the service started last, after a 2-second
# warm-up; counts the records the collector took meanwhile.
run() {
  local name=$1 cport=${2:-} out=$tmp/wrk.$1 r0=0 c0=0 s0
  timeout 30 wrk -t2 -c"$connections" -d2s "http://127.0.0.1:$port/api/version" >/dev/null
  sleep 1.5  # the warm-up's records go out
  if [[ -n $cport ]]; then r0=$(records "$cport"); fi
  s0=$(cpu_s "${pid[tazrin]}")
  [[ $cport == "$collector" ]] && c0=$(cpu_s "${pid[collector]}")
  timeout $((duration + 30)) wrk -t2 -c"$connections" -d"${duration}s" --latency \
    "http://127.0.0.1:$port/api/version" >"$out"
  cpu_svc[$name]=$(minus "$(cpu_s "${pid[tazrin]}")" "$s0")
  cpu_col[$name]=-
  [[ $cport == "$collector" ]] && cpu_col[$name]=$(minus "$(cpu_s "${pid[collector]}")" "$c0")
  sleep 1.5
  posted[$name]=-
  if [[ -n $cport ]]; then posted[$name]=$(($(records "$cport") - r0)); fi
  rps[$name]=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  reqs[$name]=$(awk '/requests in/ {print $1}' "$out")
  p50[$name]=$(to_us "$(awk '$1 == "50%" {print $2}' "$out")")
  p99[$name]=$(to_us "$(awk '$1 == "99%" {print $2}' "$out")")
  grep -E 'Non-2xx|Socket errors' "$out" || true
}
# paced NAME: wrk at about half the machine's rate (pace.lua) on the same service: its p99.
paced() {
  local out=$tmp/paced.$1
  timeout $((duration + 30)) wrk -t2 -c"$connections" -d"${duration}s" --latency \
    -s "$here/pace.lua" "http://127.0.0.1:$port/api/version" >"$out"
  paced_rps[$1]=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' "$out")
  paced_p99[$1]=$(to_us "$(awk '$1 == "99%" {print $2}' "$out")")
  grep -E 'Non-2xx|Socket errors' "$out" || true
}

# stop_service: TERM to the service and its ERP simulator; prints how long the service took.
stop_service() {
  local t0
  t0=$(date +%s.%N)
  kill -TERM "${pid[tazrin]}" "${pid[erpsim]}" 2>/dev/null || true
  while kill -0 "${pid[tazrin]}" 2>/dev/null; do sleep 0.05; done
  minus "$(date +%s.%N)" "$t0"
  wait "${pid[erpsim]}" 2>/dev/null || true
  unset 'pid[tazrin]' 'pid[erpsim]'
}
api_log() { echo "api_log: {logger: '127.0.0.1:$1', filter: [{expr: /api/version, rate: 1}]}"; }

# --- rounds: off; the sink answering, then hanging; so that drift of the machine's load
# falls on every setting alike ---
for i in $(seq "$rounds"); do
  start_service "$build"
  run "off.$i"
  paced "off.$i"
  stop_service >/dev/null

  start_service "$build" "$(api_log "$sink")"
  run "healthy.$i" "$sink"
  paced "healthy.$i"
  rss_healthy=$(rss_mib)
  curl -sf "http://127.0.0.1:$sink/sim/hang?on=1" >/dev/null
  sleep 4  # the posts in flight run into their time-out
  rss_before_hang=$(rss_mib)
  run "hang.$i" "$sink"
  paced "hang.$i"
  rss_hang=$(rss_mib)
  drops=$(grep -c 'call records dropped' "$tmp/svc/logs/log" || true)
  failed=$(grep -c 'call records not posted' "$tmp/svc/logs/log" || true)
  # A clean stop with records queued while the collector still hangs.
  for _ in 1 2 3 4 5; do curl -s -o /dev/null "http://127.0.0.1:$port/api/version"; done
  stop_s=$(stop_service)
  curl -sf "http://127.0.0.1:$sink/sim/hang?on=0" >/dev/null
  rm -rf "$tmp/svc/logs"
done

# --- the simulator's collector, once ---
start_service "$build" "$(api_log "$collector")"
run erpsim.1 "$collector"
stop_service >/dev/null

# median NAME FIELD: the median over the rounds of run NAME.
median() {
  local -n field=$2
  local k
  for k in "${!field[@]}"; do [[ $k == "$1".* ]] && echo "${field[$k]}"; done |
    sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'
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
median_of() { sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
# verdict VALUE OP LIMIT: "met" or "missed".
verdict() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN {ok = op == ">=" ? v >= l : v <= l; print ok ? "met" : "missed"}'; }

echo
echo "load after: $(uptime)"
echo "wrk -t2 -c$connections, ${duration}s per run on GET /api/version, $rounds rounds; wrk, the service and the collectors share the machine's $(nproc) cores"
echo "each run: round, req/s, p50 us, p99 us (saturated), requests, records the collector took, CPU seconds of the service and of the simulator's collector, then req/s and p99 us paced at about half the machine's rate"
declare -A names=([off]="call log off" [healthy]="rate 1, sink answering" [hang]="rate 1, sink hanging"
  [erpsim]="rate 1, simulator's collector")
for r in off healthy hang erpsim; do
  for k in $(printf '%s\n' "${!rps[@]}" | grep "^$r\." | sort); do
    printf '%-30s %s %9s %6s %6s %8s %8s %6ss %5ss %7s %6s\n' "${names[$r]}" "${k#*.}" "${rps[$k]}" \
      "${p50[$k]}" "${p99[$k]}" "${reqs[$k]}" "${posted[$k]}" "${cpu_svc[$k]}" "${cpu_col[$k]}" \
      "${paced_rps[$k]:--}" "${paced_p99[$k]:--}"
  done
done
echo "last hanging run: $drops drop reports and $failed failed posts in the service log; RSS ${rss_healthy} MiB after the answering run, ${rss_before_hang} MiB before and ${rss_hang} MiB after the hanging one; clean stop with records queued took ${stop_s} s"
r=$(ratios healthy off rps | median_of)
echo "throughput rate 1 / off, per round: $(ratios healthy off rps | paste -sd' '); median $r (target >= 0.9: $(verdict "$r" ">=" 0.9))"
echo "throughput rate 1 with the sink hanging / off, per round: $(ratios hang off rps | paste -sd' ')"
echo "throughput rate 1 to the simulator's collector / median off: $(awk -v a="${rps[erpsim.1]}" -v b="$(median off rps)" 'BEGIN {printf "%.2f", a / b}')"
r=$(ratios hang healthy paced_p99 | median_of)
echo "paced p99 hanging / answering, per round: $(ratios hang healthy paced_p99 | paste -sd' '); median $r (target <= 1.2: $(verdict "$r" "<=" 1.2))"
echo "saturated p99 hanging / answering, per round: $(ratios hang healthy p99 | paste -sd' ')"
stop_all
