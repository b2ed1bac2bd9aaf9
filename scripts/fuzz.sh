#!/usr/bin/env bash
# Fuzzes the parsers of outside input with libFuzzer (tests/fuzz/: one target per parser,
# a seed corpus each) for a bounded time per target.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target defaults to $FUZZ_SECONDS, else 60; TARGETs are names of
# tests/fuzz/<name>_fuzz.cpp (default: all). FUZZ_JOBS (default 2) bounds the build's
# parallel jobs. Needs Debian's clang and libFuzzer, installed with apt-get like the project's
# other dependencies (scripts/install-deps.sh). Builds build/fuzz with clang,
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer's coverage on everything.
#
# Each target starts from its seed corpus and keeps what it finds in build/fuzz/corpus/<name>
# (the seeds in the tree stay as they are); a crash, sanitizer report, time-out or memory
# blow-up leaves its input in build/fuzz/artifacts/. Exits non-zero when any target failed.
# A fault found is fixed with a regression test beside the code, and its input is copied
# into tests/fuzz/corpus/<name>/ so that the ordinary build's replay test (ctest -R fuzz_)
# keeps checking it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

seconds="${FUZZ_SECONDS:-60}"
if [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
  seconds="$1"
  shift
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cpp; do
    n="${f##*/}"
    targets+=("${n%_fuzz.cpp}")
  done
fi

packages=(clang libclang-rt-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build=build/fuzz
export CCACHE_NOHASHDIR=1
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS="-O1 -fsanitize=fuzzer-no-link" -DTAZRIN_SANITIZE=ON \
  -DTAZRIN_LIBFUZZER=ON -DTAZRIN_BENCH=OFF >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-2}" --target "${targets[@]/#/fuzz_}"

export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
failed=()
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  mkdir -p "$work" "$build/artifacts"
  echo "== $t: ${seconds} s" >&2
  # -timeout: one input taking longer is a hang (the playbook interpreters stop a script
  # after a second). Inputs stay small: documents and heads, not bulk data.
  if "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len=8192 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "$work" "tests/fuzz/corpus/$t" 2>"$build/$t.log"; then
    grep -E '^stat::number_of_executed_units|^Done ' "$build/$t.log" >&2 || true
  else
    tail -n 40 "$build/$t.log" >&2
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "failed: ${failed[*]} (inputs in $build/artifacts/, logs in $build/<target>.log)" >&2
  exit 1
fi
echo "no faults found in ${#targets[@]} targets, ${seconds} s each" >&2
