#!/usr/bin/env bash
# The upload figures of the real service (Release build): a 100 MiB file sent in 1 MiB chunks
# through /api/upload (one curl process, one kept-alive connection, chunk by chunk as a jig
# sends them), beside the same chunks written by plain_writer.cpp with the same fsyncs, and
# the same chunks PUT to nginx (no fsync). The service's resident memory is sampled every
# 50 ms throughout. Prints the figures, stops everything. Loopback only; ends by itself.
#
# Settings (environment): MIB file size (100), ROUNDS of each (3, the best counts; RSS is
# given after each),
# BUILD_DIR (build/bench-rel).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build/bench-rel}
mib=${MIB:-100}
rounds=${ROUNDS:-3}

me=run.sh
source "$root/bench/lib.sh"
require_tools go curl cmake nginx zbarimg

echo "load before: $(uptime)"
build_targets "$build" tazrin erpsim upload_plain_writer
go_build "$tmp/loadgen" "$root/bench/identity/loadgen.go"

start_service "$build" "upload: {store: upload, queue: upload/queue, limit: $(((mib + 1) << 20)), chunk: 1048576}"
# One user and its token, through the real login.
"$tmp/loadgen" -url "http://127.0.0.1:$port" -users 1 -rate 1 -probe 1 -duration 1s -rounds 1 >"$tmp/loadgen.out"
token=$(sed -n 's/^token //p' "$tmp/loadgen.out")
[[ -n $token ]] || { echo "run.sh: no token" >&2; exit 1; }

chmod 755 "$tmp"  # nginx's workers run as an unprivileged user and write www/ below here
mkdir -p "$tmp/www/put" "$tmp/chunks" "$tmp/plain"
chmod 777 "$tmp/www/put"
nginx_port=$(free_port)
sed -e "s|@DIR@|$tmp|g" -e "s|@PORT@|$nginx_port|g" "$here/nginx.conf.in" >"$tmp/nginx.conf"
nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log" >"$tmp/nginx.log" 2>&1 &
pid[nginx]=$!

head -c $((mib << 20)) /dev/urandom >"$tmp/src.bin"
(cd "$tmp/chunks" && split -b 1048576 -a 4 -d "$tmp/src.bin" c && n=0 &&
  for f in c*; do n=$((n + 1)); mv "$f" "$n"; done)
want=$(sha256sum <"$tmp/src.bin" | cut -d' ' -f1)

# curl_config URL-PREFIX METHOD: one curl configuration that sends every chunk in order.
curl_config() {
  local i
  for i in $(seq "$mib"); do
    printf 'next\n' 
    printf 'url = "%s%s"\n' "$1" "$i"
    printf 'request = "%s"\n' "$2"
    printf 'data-binary = "@%s/chunks/%s"\n' "$tmp" "$i"
    printf 'header = "Content-Type: application/octet-stream"\n'
    printf 'output = "/dev/null"\n'
  done | tail -n +2
}
curl_config "http://127.0.0.1:$port/api/upload?t=$token&cnt=$mib&name=f.bin&idx=" POST >"$tmp/tazrin.curl"
curl_config "http://127.0.0.1:$nginx_port/put/" PUT >"$tmp/nginx.curl"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/${pid[tazrin]}/status"; }
sample_rss() {
  while :; do rss_kib >>"$tmp/rss"; sleep 0.05; done
}
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}'
}

rss_before=$(rss_kib)
rss_rounds=""
sample_rss &
pid[sampler]=$!
declare -A best=([tazrin]=999 [plain]=999 [nginx]=999)
for r in $(seq "$rounds"); do
  rm -f "$tmp/svc/upload/f.bin"
  t=$(seconds curl -sS --fail -K "$tmp/tazrin.curl")
  got=$(sha256sum <"$tmp/svc/upload/f.bin" | cut -d' ' -f1)
  [[ $got == "$want" ]] || { echo "run.sh: the uploaded file differs from the source" >&2; exit 1; }
  best[tazrin]=$(awk -v a="$t" -v b="${best[tazrin]}" 'BEGIN {print (a < b) ? a : b}')

  rm -f "$tmp/plain/f"
  t=$("$build/bench/upload_plain_writer" "$tmp/chunks" "$mib" "$tmp/plain")
  best[plain]=$(awk -v a="$t" -v b="${best[plain]}" 'BEGIN {print (a < b) ? a : b}')

  rm -f "$tmp/www/put/"*
  t=$(seconds curl -sS --fail -K "$tmp/nginx.curl")
  best[nginx]=$(awk -v a="$t" -v b="${best[nginx]}" 'BEGIN {print (a < b) ? a : b}')
  rss_rounds+=" $(($(rss_kib) / 1024))"
done
kill "${pid[sampler]}" 2>/dev/null || true
unset 'pid[sampler]'
rss_after=$(rss_kib)
rss_max=$(sort -n "$tmp/rss" | tail -1)

echo
echo "load after: $(uptime)"
printf '%-44s %9s %9s\n' "$mib MiB in 1 MiB chunks (best of $rounds)" seconds 'MiB/s'
for k in tazrin plain nginx; do
  case $k in
    tazrin) name="tazrin POST /api/upload (fsync)" ;;
    plain) name="plain writer, same fsyncs" ;;
    nginx) name="nginx PUT (no fsync)" ;;
  esac
  printf '%-44s %9s %9s\n' "$name" "${best[$k]}" "$(awk -v t="${best[$k]}" -v m="$mib" 'BEGIN {printf "%.1f", m / t}')"
done
ratio=$(awk -v a="${best[plain]}" -v b="${best[tazrin]}" 'BEGIN {printf "%.2f", a / b}')
echo "tazrin / plain writer: $ratio (target >= 0.8: $(awk -v r="$ratio" 'BEGIN {print (r >= 0.8) ? "met" : "missed"}'))"
echo "tazrin / nginx: $(awk -v a="${best[nginx]}" -v b="${best[tazrin]}" 'BEGIN {printf "%.2f", a / b}')"
echo "tazrin RSS: before $((rss_before / 1024)) MiB, highest $((rss_max / 1024)) MiB, after each round:$rss_rounds MiB, at the end $((rss_after / 1024)) MiB"
stop_all
