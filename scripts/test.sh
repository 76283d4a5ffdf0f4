#!/usr/bin/env bash
# Sets the machine up, then builds and runs every test twice: a normal build
# (g++) and one with AddressSanitizer and UndefinedBehaviorSanitizer (clang);
# then a ThreadSanitizer build of the thread tests; then builds
# the Windows DLLs and runs their unit and module tests under Wine.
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
  # build_targets, when set, limits the build to those targets.
  cmake --build "$dir" -j "$jobs" ${build_targets:+--target $build_targets}
  echo "== $name tests =="
  # ctest_regex, when set, limits the run to the tests it matches.
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 \
    ${ctest_regex:+-R "$ctest_regex"})
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_build normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKXSM_BUILD_BENCH=ON
# The sanitizer build uses clang, so both compilers build the whole tree.
run_build sanitize -DCMAKE_BUILD_TYPE=Debug -DKXSM_SANITIZE=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14

# ThreadSanitizer over the tests that run threads: the platform's locks,
# events and threads, trace calls on many threads into the trace library,
# the module's asynchronous URL rating under load, the partial-download
# list shared by every context, and adapter transactions on many threads.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
build_targets='platform_test trace_threads_test url_filter_test partial_download_list_test adaptation_engines_test' \
ctest_regex='^(CriticalSection|Event|Thread|TraceThreads)\.|UrlFilterAsync|UrlFilterStress|PartialDownloads\.Concurrent|EnginesTest\.ManyTransactionsAtOnce' \
  run_build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKXSM_TSAN=ON

# The Windows DLLs, cross-built, with the unit and module tests under Wine.
# A persistent wineserver keeps ctest from hanging on each test's exit.
windows_build() {
  local dir="$root/build/windows"
  echo "== windows build =="
  cmake -S "$root" -B "$dir" -G Ninja -DKXSM_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
  cmake --build "$dir" -j "$jobs"
  echo "== windows tests =="
  # Wine maps file names through the locale: without a UTF-8 one (minimal
  # machines set none) a non-ASCII path cannot be opened.
  export LC_ALL=C.UTF-8
  export WINEPREFIX="$dir/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  wineserver -p
  trap 'wineserver -k || true' EXIT
  wineboot -i >/dev/null 2>&1 || true
  # Every test binary; the tool's shell-script tests are not built for Windows.
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
  wineserver -k || true
  trap - EXIT
}
windows_build
