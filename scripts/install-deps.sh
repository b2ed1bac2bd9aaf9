#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are not fetched again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache git
  librestinio-dev libasio-dev libfmt-dev libhttp-parser-dev
  libssl-dev openssl libcurl4-openssl-dev curl
  liblmdb-dev lmdb-utils nlohmann-json3-dev libyaml-cpp-dev libcrypt-dev
  libqrencode-dev libpng-dev zbar-tools libre2-dev libicu-dev
  libarchive-dev zlib1g-dev duktape-dev libboost-dev libboost-stacktrace-dev
  libmariadb-dev mariadb-server
  libgtest-dev libgmock-dev libbenchmark-dev
  oathtool wrk golang-go nginx-light zip unzip gzip tar
  dpkg-dev systemd
  chromium fonts-noto-cjk
)
# The OpenAPI test's validator comes from npm; a Node.js that brings its own npm will do.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
