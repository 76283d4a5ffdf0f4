#!/usr/bin/env bash
# Sets the machine up, then builds and runs every test twice: a normal build
# (g++) and one with AddressSanitizer and UndefinedBehaviorSanitizer (clang);
# then a ThreadSanitizer build of the thread tests; then builds
# the Windows DLLs and runs their unit and module tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() {
  cat <<'TEXT'
usage: scripts/test.sh [--help] [STAGE...]

Installs what the build needs (scripts/setup.sh, quiet when all is there),
then builds and runs the tests of each stage, in this order; with no STAGE
all four run, and the first failure stops the script.

stages (each in a folder of its own under build/, apart from build/normal
that scripts/run.sh builds and runs the proxy from)
  normal     g++, RelWithDebInfo, benchmarks built: every test  (build/test-normal)
  sanitize   clang, Debug, AddressSanitizer and UndefinedBehaviorSanitizer:
             every test                                          (build/test-sanitize)
  tsan       g++, ThreadSanitizer: the tests that run threads
                                                                 (build/test-tsan)
  windows    the Windows DLLs cross-built with MinGW-w64, their unit and
             module tests under Wine                             (build/test-windows)

environment
  jobs           parallel build jobs and tests (default: the number of CPUs)
  build_targets  build only these targets (space-separated) in the normal and
                 sanitize stages; the tsan stage sets its own
  ctest_regex    run only the tests whose names match (ctest -R) in the
                 normal and sanitize stages; the tsan stage sets its own
  ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS
                 set here for the sanitizer stages unless already set

examples
  scripts/test.sh                                   # everything
  scripts/test.sh normal                            # the g++ build only
  ctest_regex=proxy_files jobs=4 scripts/test.sh normal sanitize
TEXT
}

stages=()
for arg in "$@"; do
  case $arg in
    --help|-h) usage; exit 0 ;;
    normal|sanitize|tsan|windows) stages+=("$arg") ;;
    *) echo "test.sh: unknown stage or option '$arg' (see --help)" >&2; exit 2 ;;
  esac
done
[ ${#stages[@]} -gt 0 ] || stages=(normal sanitize tsan windows)
wanted() { local s; for s in "${stages[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }

scripts/setup.sh

jobs=${jobs:-$(nproc)}
run_build() {
  local name=$1; shift
  local dir="$root/build/test-$name"
  echo "== $name build =="
  cmake -S "$root" -B "$dir" -G Ninja -DKXSM_WERROR=ON "$@" >/dev/null
  # build_targets, when set, limits the build to those targets.
  cmake --build "$dir" -j "$jobs" ${build_targets:+--target $build_targets}
  echo "== $name tests =="
  # ctest_regex, when set, limits the run to the tests it matches.
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600 \
    ${ctest_regex:+-R "$ctest_regex"})
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if wanted normal; then
  run_build normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKXSM_BUILD_BENCH=ON
fi
# The sanitizer build uses clang, so both compilers build the whole tree.
if wanted sanitize; then
  run_build sanitize -DCMAKE_BUILD_TYPE=Debug -DKXSM_SANITIZE=ON \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
fi

# ThreadSanitizer over the tests that run threads: the platform's locks,
# events and threads, trace calls on many threads into the trace library,
# the module's asynchronous URL rating under load, the partial-download
# list shared by every context, adapter transactions on many threads, and
# the proxy engines: reloads while scans run, host calls and the rating cache
# on many threads, log files reopened while threads write to them.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
if wanted tsan; then
build_targets='platform_test trace_threads_test url_filter_test partial_download_list_test adaptation_engines_test reload_test engine_host_test engines_test event_log_reopen_test' \
ctest_regex='^(CriticalSection|Event|Thread|TraceThreads)\.|UrlFilterAsync|UrlFilterStress|PartialDownloads\.Concurrent|EnginesTest\.ManyTransactionsAtOnce|ReloadFixture\.ReloadsWhileManyThreadsScan|HostFixture\.CallsFromManyThreads|UrlRating\.CacheIsSafeAcrossThreads|EventLogReopen\.ManyThreadsWriteWhileReopening' \
  run_build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKXSM_TSAN=ON
fi

# The Windows DLLs, cross-built, with the unit and module tests under Wine.
# A persistent wineserver keeps ctest from hanging on each test's exit.
windows_build() {
  local dir="$root/build/test-windows"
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
if wanted windows; then windows_build; fi
