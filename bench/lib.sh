# Shared by the load scripts of bench/ (source it after `set -euo pipefail` and setting `me`,
# the script's name for messages): a temporary folder `tmp`, the servers a script starts
# (`pid`, by name) and their stop at exit, the Release build, Go builds, free ports and
# ready lines.

tmp=$(mktemp -d)
declare -A pid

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
