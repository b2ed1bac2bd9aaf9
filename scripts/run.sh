#!/usr/bin/env bash
# Builds the Release binaries and runs the service against the ERP simulator with the sample
# configuration, in the folder run/ (kept between runs: database, logs, uploads).
# Ports: TAZRIN_PORT (default 8080) and ERPSIM_PORT (default 8081). Ctrl-C stops both.
# Prints the first administrator's phone number, password and OTP secret (TAZRIN_ADMIN
# names him, default 13800000000) and saves his OTP QR image in run/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=build/release
export CCACHE_NOHASHDIR=1  # share ccache's objects with other build folders
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAZRIN_TESTS=OFF >/dev/null
cmake --build "$build" --target tazrin erpsim

tazrin_port=${TAZRIN_PORT:-8080}
erpsim_port=${ERPSIM_PORT:-8081}
run=$PWD/run
mkdir -p "$run"
sed -e "s/@TAZRIN_PORT@/$tazrin_port/g" -e "s/@ERPSIM_PORT@/$erpsim_port/g" \
  scripts/sample/tazrin.yaml >"$run/tazrin.yaml"
cp scripts/sample/stations.yaml "$run/stations.yaml"

# The simulator checks the firmware default key, which comes from the installation secret: it
# gets this run's secret (on a first run, the seed's development one is installed).
if [[ ! -f $run/tazrin.secret ]]; then
  hex=$(sed -n 's/^fw_secret: *//p' tools/erpsim/seed.yaml)
  (umask 077 && printf "$(sed 's/../\\x&/g' <<<"$hex")" >"$run/tazrin.secret")
fi
sed "s/^fw_secret: .*/fw_secret: $(od -An -v -tx1 "$run/tazrin.secret" | tr -d ' \n')/" \
  tools/erpsim/seed.yaml >"$run/seed.yaml"

pids=()
stop() {
  trap - INT TERM
  kill -TERM "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
}
trap 'stop; exit 0' INT TERM

"$build/tools/erpsim/erpsim" -seed "$run/seed.yaml" -port "$erpsim_port" >"$run/erpsim.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  grep -q "listening" "$run/erpsim.out" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q "listening" "$run/erpsim.out"; then
  cat "$run/erpsim.out" >&2
  stop
  exit 1
fi
echo "ERP simulator: http://127.0.0.1:$erpsim_port (its calls are logged in $run/erpsim.out)"

"$build/src/tazrin/tazrin" -conf "$run/tazrin.yaml" &
pids+=($!)
for _ in $(seq 100); do
  curl -fsS "http://127.0.0.1:$tazrin_port/api/version" >/dev/null 2>&1 && break
  if ! kill -0 "${pids[1]}" 2>/dev/null; then
    stop
    exit 1
  fi
  sleep 0.1
done
echo "tazrin: http://127.0.0.1:$tazrin_port/ (console), /api (endpoints); log in $run/logs"

# The first administrator, made through the local-only /api/init when he does not exist yet
# (or TAZRIN_ADMIN_RESET=1 asks for a new password and OTP key). The password and the OTP
# secret are printed here, once; the service never logs them.
admin=${TAZRIN_ADMIN:-13800000000}
base="http://127.0.0.1:$tazrin_port"
qr=$run/admin-otp.png
known=none
if [[ -f $qr ]]; then
  known=$(curl -s -o /dev/null -w '%{http_code}' "$base/api/otp?login=$admin&size=100" || true)
fi
if [[ $known != 200 || ${TAZRIN_ADMIN_RESET:-0} == 1 ]]; then
  init=$(curl -fsS "$base/api/init?login=$admin&name=admin" || true)
  password=$(sed -n 's/^ *"password": "\(.*\)",\{0,1\}$/\1/p' <<<"$init")
  secret=
  if curl -fsS -o "$qr" "$base/api/otp?login=$admin&size=300"; then
    secret=$(zbarimg --nodbus -q --raw "$qr" | sed -n 's/.*[?&]secret=\([A-Z2-7]*\).*/\1/p' || true)
  fi
  if [[ -z $password || -z $secret ]]; then
    echo "run.sh: the administrator could not be made: $init" >&2
    stop
    exit 1
  fi
  echo "administrator: phone $admin, password $password, OTP secret $secret"
  echo "  scan $qr with an authenticator app (or: oathtool --totp -b $secret) and log in"
else
  echo "administrator: phone $admin (made on an earlier run; its OTP QR image is $qr;"
  echo "  TAZRIN_ADMIN_RESET=1 scripts/run.sh gives him a new password and OTP key)"
fi
echo "Ctrl-C stops both."
wait "${pids[1]}" || true
stop
