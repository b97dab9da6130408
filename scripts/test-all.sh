#!/usr/bin/env bash
# Every test of the project, from a fresh Debian machine: installs what is
# missing, then builds and runs
#   1. the Linux build (unit, end-to-end, window and tool tests),
#   2. the same tests under AddressSanitizer + UndefinedBehaviorSanitizer,
#   3. the worker code and the real programs under ThreadSanitizer,
#   4. the libFuzzer targets for a bounded time,
#   5. the Windows cross build under Wine (code page 936, Xvfb).
# Ends with one line "total: N passed, M failed".
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh || exit 1

jobs=$(nproc)
passed=0
failed=0
stage_failures=()

build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  ninja -C "$dir" -j"$jobs" >"$dir.build.log" 2>&1 || { tail -60 "$dir.build.log"; return 1; }
}

# Runs ctest and adds its counts to the totals.
run_tests() {
  local name=$1 dir=$2; shift 2
  echo "=== $name"
  local log="$dir.ctest.log"
  ctest --test-dir "$dir" --output-on-failure --timeout 600 -j2 "$@" 2>&1 | tee "$log" | grep -E '^[0-9]+% tests passed|\*\*\*(Failed|Timeout|Exception)' || true
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    echo "$name: no test summary"; stage_failures+=("$name"); failed=$((failed + 1)); return
  fi
  local bad total
  bad=$(echo "$line" | sed -E 's/.*passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/')
  total=$(echo "$line" | sed -E 's/.*passed, ([0-9]+) tests failed out of ([0-9]+).*/\2/')
  passed=$((passed + total - bad))
  failed=$((failed + bad))
  [ "$bad" = 0 ] || stage_failures+=("$name")
}

stage() {
  local name=$1 dir=$2 ctest_args=$3; shift 3
  echo "=== building $name"
  if build "$dir" "$@"; then
    # shellcheck disable=SC2086
    run_tests "$name" "$dir" $ctest_args
  else
    echo "$name: build failed"; stage_failures+=("$name build"); failed=$((failed + 1))
  fi
}

export UPDATER_TEST_ARTIFACTS="$root/build/artifacts"
run_all() {
  # The Windows programs are built first so that the nginx test of the Linux
  # stage can run the Windows updater under Wine too. The Wine prefix is
  # this checkout's own (build-wine/, see wine-run.sh).
  "$root/scripts/wine-run.sh" wineboot --init >/dev/null 2>&1 || true
  echo "=== building windows"
  local windows_built=0
  build build-win -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" && windows_built=1
  if [ $windows_built = 1 ]; then export UPDATER_WINDOWS_BUILD_DIR="$root/build-win"; fi
  stage linux build "" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  unset UPDATER_WINDOWS_BUILD_DIR
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions="$root/tests/lsan-suppressions.txt" \
    stage asan-ubsan build-asan "" -DCMAKE_BUILD_TYPE=Debug -DUPDATER_SANITIZE=address -DUPDATER_BUILD_TOOLS=OFF
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    stage tsan build-tsan "-L ^(end_to_end_tests|update_tests|http_tests|transfer_tests)$" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DUPDATER_SANITIZE=thread -DUPDATER_BUILD_TOOLS=OFF
  CC=clang CXX=clang++ stage fuzz build-fuzz "-R ^fuzz_" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DUPDATER_BUILD_FUZZERS=ON -DUPDATER_BUILD_TOOLS=OFF
  if [ $windows_built = 1 ]; then
    run_tests windows build-win
  else
    echo "windows: build failed"; stage_failures+=("windows build"); failed=$((failed + 1))
  fi
}
export -f build run_tests stage
run_all_display() { run_all; }
# The window tests need a display; everything runs under one.
if [ -z "${UPDATER_IN_DISPLAY:-}" ]; then
  UPDATER_IN_DISPLAY=1 exec "$root/scripts/with-display.sh" bash "$0" "$@"
fi
run_all

echo
if [ ${#stage_failures[@]} -gt 0 ]; then echo "failing stages: ${stage_failures[*]}"; fi
echo "total: $passed passed, $failed failed"
[ "$failed" = 0 ]
