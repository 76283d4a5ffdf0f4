#!/usr/bin/env bash
# Sets the machine up, then builds and runs every test twice: a normal build
# and one with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh

jobs=$(nproc)
run_build() {
  local name=$1; shift
  local dir="$root/build/$name"
  echo "== $name build =="
  cmake -S "$root" -B "$dir" -G Ninja -DKXSM_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== $name tests =="
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_build normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKXSM_BUILD_BENCH=ON
run_build sanitize -DCMAKE_BUILD_TYPE=Debug -DKXSM_SANITIZE=ON
