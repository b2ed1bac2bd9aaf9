#!/usr/bin/env bash
# The firmware proxy of the real service (Release build) against the simulator's release
# service, with the 500 MiB image (made by the simulator as it sends it):
#  1. one download straight from the simulator and one through the service (GET /api/fw, the
#     same query upstream, so the same bytes), and the ratio of their speeds (target >= 0.8),
#     in a few rounds, as the machine's other work moves single runs a lot;
#  2. the same image through the service to a reader taking 2 MB/s (about four minutes), the
#     service's resident memory sampled meanwhile (target: flat within 10 MB).
# Prints the figures, stops everything. Loopback only; ends by itself.
#
# Settings (environment): RATE the slow reader's curl --limit-rate (2M), SAMPLE seconds
# between memory samples (5), ROUNDS of part 1 (3), SLOW=0 skips part 2, BUILD_DIR (build/fw-bench, a Release build
# with tazrin and erpsim).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build/fw-bench}
rate=${RATE:-2M}
every=${SAMPLE:-5}
slow=${SLOW:-1}
rounds=${ROUNDS:-3}

me=run.sh
source "$root/bench/lib.sh"
require_tools curl cmake openssl xxd cmp

echo "load before: $(uptime)"
build_targets "$build" tazrin erpsim

# --- the simulator and the service, which shares the installation secret of the seed ---
seed=$root/tools/erpsim/seed.yaml
"$build/tools/erpsim/erpsim" -seed "$seed" -port 0 >"$tmp/erp.log" 2>"$tmp/erp.log.err" &
pid[erp]=$!
erp_port=$(wait_line erp "$tmp/erp.log" 'listening on 127\.0\.0\.1:\([0-9]*\)')
secret_hex=$(sed -n 's/^fw_secret: *\([0-9a-f]*\).*/\1/p' "$seed")
[[ ${#secret_hex} == 64 ]] || { echo "run.sh: no fw_secret in $seed" >&2; exit 1; }
mkdir -p "$tmp/svc"
(umask 077 && printf '%s' "$secret_hex" | xxd -r -p >"$tmp/svc/tazrin.secret")
svc_port=$(free_port)
echo "st01: {ident: ST01, memo: bench, models: [PLB7]}" >"$tmp/svc/stations.yaml"
cat >"$tmp/svc/svc.yaml" <<EOF
http_port: $svc_port
database: data.db
station_cfg: stations.yaml
secret_file: tazrin.secret
frs_addr: http://127.0.0.1:$erp_port
ccs_addr: http://127.0.0.1:$erp_port
gui_path: no-console-here
logging: {path: logs}
erp: {addr: 'http://127.0.0.1:$erp_port', api_key: tazrin-dev, api_secret: dGF6cmluLWRldi1lcnAtYXBpLXNlY3JldC0zMmJ5dGU, totp_secret: ORQXU4TJNYWWIZLWFV2G65DQFVZWKZLE}
EOF
"$build/src/tazrin/tazrin" -conf "$tmp/svc/svc.yaml" >"$tmp/svc.log" 2>"$tmp/svc.log.err" &
pid[tazrin]=$!
wait_line tazrin "$tmp/svc.log" '\(service on port\)' >/dev/null
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$svc_port/api/version" -o /dev/null && break; sleep 0.1; done

# The default key material, as the service derives it, for the direct downloads.
key=$(printf %s 'tazrin firmware default key' |
  openssl dgst -sha256 -mac HMAC -macopt "hexkey:$secret_hex" | sed 's/.*= //')
direct() { echo "http://127.0.0.1:$erp_port/api/fw?batch=default&fm=&ftype=ap&key=$key&model=DEFAULT&tag=&ver=$1"; }
proxied() { echo "http://127.0.0.1:$svc_port/api/fw?ftype=ap&ver=$1"; }

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# --- same bytes both ways (the 4 MiB image) ---
curl -sf "$(direct 3.0.0)" -o "$tmp/direct.bin"
curl -sf "$(proxied 3.0.0)" -o "$tmp/proxied.bin"
cmp "$tmp/direct.bin" "$tmp/proxied.bin"
echo "4 MiB image: the same bytes directly and through the service"

# --- 1: speed, one run each way per round ---
rss_idle=$(rss_kb "${pid[tazrin]}")
fetch() { curl -sf -o /dev/null -w '%{size_download} %{time_total} %{speed_download}\n' "$1"; }
mib() { awk -v v="$1" 'BEGIN {printf "%.0f", v / 1048576}'; }
echo
printf '%-6s %-34s %10s %8s %8s %6s\n' round download bytes seconds 'MiB/s' ratio
ratios=()
for round in $(seq "$rounds"); do
  read -r d_size d_time d_speed < <(fetch "$(direct 9.9.9)")
  read -r p_size p_time p_speed < <(fetch "$(proxied 9.9.9)")
  [[ $d_size == 524288000 && $p_size == 524288000 ]] ||
    { echo "run.sh: sizes $d_size and $p_size, not 524288000" >&2; exit 1; }
  ratio=$(awk -v p="$p_speed" -v d="$d_speed" 'BEGIN {printf "%.2f", p / d}')
  ratios+=("$ratio")
  printf '%-6s %-34s %10s %8.2f %8s\n' "$round" "simulator directly" "$d_size" "$d_time" "$(mib "$d_speed")"
  printf '%-6s %-34s %10s %8.2f %8s %6s\n' "$round" "through the service (GET /api/fw)" "$p_size" "$p_time" \
    "$(mib "$p_speed")" "$ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
echo "ratio through/direct: ${ratios[*]}; median $median (target >= 0.8: $(awk -v r="$median" 'BEGIN {print (r >= 0.8) ? "met" : "missed"}'))"

# --- 2: the service's memory while a slow reader takes the image ---
if [[ $slow == 0 ]]; then
  stop_all
  exit 0
fi
echo
echo "through the service at --limit-rate $rate; service RSS idle before: $((rss_idle / 1024)) MiB"
curl -sf -o /dev/null --limit-rate "$rate" -w '%{size_download} %{time_total}\n' \
  "$(proxied 9.9.9)" >"$tmp/slow.out" &
reader=$!
start=$(date +%s)
samples=()
while kill -0 "$reader" 2>/dev/null; do
  sleep "$every"
  kill -0 "$reader" 2>/dev/null || break
  samples+=("$(($(date +%s) - start)):$(rss_kb "${pid[tazrin]}")")
done
wait "$reader" || { echo "run.sh: the slow download failed" >&2; exit 1; }
read -r s_size s_time <"$tmp/slow.out"
[[ $s_size == 524288000 ]] || { echo "run.sh: slow download of $s_size bytes" >&2; exit 1; }
printf 'seconds:RSS KiB  %s\n' "${samples[*]}" | fold -s -w 100
# The first samples see the connection's buffers fill; the flatness is judged after 10 s.
printf '%s\n' "${samples[@]}" | awk -F: -v time="$s_time" '
  $1 >= 10 { n++; if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2; last = $2 }
  END {
    printf "%d samples from 10 s on: min %.1f MiB, max %.1f MiB, last %.1f MiB, spread %.1f MiB (target <= 10 MB: %s); %.0f s for 500 MiB\n",
      n, min / 1024, max / 1024, last / 1024, (max - min) / 1024,
      ((max - min) * 1024 <= 10e6) ? "met" : "missed", time }'
echo "service RSS after: $(($(rss_kb "${pid[tazrin]}") / 1024)) MiB; simulator RSS: $(($(rss_kb "${pid[erp]}") / 1024)) MiB"
echo "load after: $(uptime)"
stop_all
