# Shared by the load scripts of bench/ (source it after `set -euo pipefail` and setting `me`,
# the script's name for messages, and `root`): a temporary folder `tmp`, the servers a script
# starts (`pid`, by name) and their stop at exit, the tools check, the Release build, Go builds, free ports,
# ready lines, the service started against the ERP simulator and its administrator's token.

tmp=$(mktemp -d)
declare -A pid

# Ends the script when a tool it runs is missing.
require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$me: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
  done
}

# TERM to every server, a few seconds to end, then KILL.
stop_all() {
  local p
  for p in "${pid[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for _ in $(seq 100); do
    local alive=0
    for p in "${pid[@]}"; do kill -0 "$p" 2>/dev/null && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for p in "${pid[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  pid=()
}
trap 'stop_all; rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

# build_targets DIR TARGET...: a Release build of the targets in DIR.
build_targets() {
  local dir=$1
  shift
  if [[ ! -f $dir/build.ninja ]]; then
    CCACHE_NOHASHDIR=1 cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DTAZRIN_BENCH=ON -DTAZRIN_TESTS=OFF >"$tmp/cmake.log" || { cat "$tmp/cmake.log" >&2; exit 1; }
  fi
  CCACHE_NOHASHDIR=1 cmake --build "$dir" --target "$@" >"$tmp/build.log" ||
    { tail -50 "$tmp/build.log" >&2; exit 1; }
}

# go_build OUT SOURCE: a Go program from one file of the standard library only, offline.
go_build() {
  GOCACHE=$tmp/go/cache GOPATH=$tmp/go/path GO111MODULE=off GOFLAGS= GOPROXY=off \
    go build -o "$1" "$2"
}

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_line NAME LOG PATTERN: waits (30 s at most) until LOG holds a line matching the sed
# pattern, which has one group, and prints what the group captured. Fails when the server
# NAME ends first.
wait_line() {
  local name=$1 log=$2 pattern=$3 v
  for _ in $(seq 300); do
    if ! kill -0 "${pid[$name]}" 2>/dev/null; then
      echo "$me: $name ended before it was ready:" >&2
      cat "$log" "$log.err" >&2 2>/dev/null || true
      exit 1
    fi
    # The log appears only once the background shell has opened it.
    v=$(sed -n "s/.*$pattern.*/\\1/p" "$log" 2>/dev/null | head -1 || true)
    if [[ -n $v ]]; then
      echo "$v"
      return
    fi
    sleep 0.1
  done
  echo "$me: $name not ready within 30 s" >&2
  exit 1
}

# start_service BUILD [CONFIG-LINE...]: the ERP simulator and the service of BUILD (a Release
# build with tazrin and erpsim) in $tmp/svc, with the sample ERP settings and the extra
# top-level configuration lines given. Sets `port` (the service's) and `erp_port`. With
# `instance` set to a name, several run side by side: in $tmp/svc.NAME, their servers in `pid`
# as tazrin.NAME and erpsim.NAME.
start_service() {
  local build=$1 i sfx=${instance:+.$instance}
  local dir=$tmp/svc$sfx
  shift
  "$build/tools/erpsim/erpsim" -seed "$root/tools/erpsim/seed.yaml" -port 0 >"$tmp/erpsim$sfx.log" 2>"$tmp/erpsim$sfx.log.err" &
  pid[erpsim$sfx]=$!
  erp_port=$(wait_line "erpsim$sfx" "$tmp/erpsim$sfx.log" 'listening on 127\.0\.0\.1:\([0-9]*\)')
  port=$(free_port)
  mkdir -p "$dir"
  echo "st01: {ident: ST01, memo: bench, models: [PLB7]}" >"$dir/stations.yaml"
  {
    cat <<CONF
http_port: $port
database: data.db
station_cfg: stations.yaml
frs_addr: http://127.0.0.1:$erp_port
ccs_addr: http://127.0.0.1:$erp_port
gui_path: no-console
otp_issuer: tazrin-bench
logging: {path: logs}
CONF
    printf '%s\n' "$@"
    sed -n '/^erp:/,$p' "$root/scripts/sample/tazrin.yaml" | sed "s/@ERPSIM_PORT@/$erp_port/g"
  } >"$dir/tazrin.yaml"
  "$build/src/tazrin/tazrin" -conf "$dir/tazrin.yaml" >"$tmp/tazrin$sfx.log" 2>"$tmp/tazrin$sfx.log.err" &
  pid[tazrin$sfx]=$!
  wait_line "tazrin$sfx" "$tmp/tazrin$sfx.log" '\(service on port\)' >/dev/null
  for i in $(seq 100); do
    curl -sf "http://127.0.0.1:$port/api/version" -o /dev/null && return
    sleep 0.1
  done
  echo "$me: tazrin does not answer" >&2
  exit 1
}

# admin_token BASE: makes the first administrator of the service at BASE through /api/init,
# reads its one-time-password key from the /api/otp QR image, logs in and prints the token.
admin_token() {
  local base=$1 login=13800000001 password secret
  password=$(curl -sf "$base/api/init?login=$login" |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["password"])')
  curl -sf "$base/api/otp?login=$login" -o "$tmp/qr.png"
  secret=$(zbarimg --nodbus -q --raw "$tmp/qr.png" | sed -n 's/.*secret=\([A-Z2-7]*\).*/\1/p')
  curl -sf -X POST "$base/api/login" --data-urlencode "user=$login" --data-urlencode "pass=$password" \
    --data-urlencode "otp=$(oathtool --totp -b "$secret")" |
    /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])'
}
