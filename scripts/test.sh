#!/usr/bin/env bash
# Builds Zorv and runs every test: a release build, then the same tests under ASan and UBSan, then
# a short fuzz run of the parsers in that same sanitizer tree.
#   ZORV_SKIP_SANITIZE=1  no sanitizer pass        ZORV_SKIP_FUZZ=1  no fuzz run
#   ZORV_TEST_OVERLAP=1   build the sanitizer tree at the lowest priority while the release
#                         suite runs (its tests mostly wait, so the build takes the idle CPU)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
source scripts/sanitize-tree.sh
run_tests() {
  local dir=$1; shift
  # ctest starts the tests it knows to be long first, so that none of them starts last and runs
  # alone on an otherwise idle machine; a fresh tree learns their times from a recent run.
  # ctest rewrites the file after every run and ignores names it does not have.
  local costs=$dir/Testing/Temporary/CTestCostData.txt
  if [ ! -e "$costs" ]; then
    mkdir -p "$(dirname "$costs")"
    cp scripts/test-costs.txt "$costs"
  fi
  # Tests run in a private network namespace with only loopback up: nothing a test starts
  # (discovery beacons, default relays, resolvers) can reach a real network.
  unshare -n bash -c "ip link set lo up && cd '$dir' && ctest --output-on-failure $*"
}
sanitize=1
[ "${ZORV_SKIP_SANITIZE:-}" = 1 ] && sanitize=0
overlap=0
[ "$sanitize" = 1 ] && [ "${ZORV_TEST_OVERLAP:-}" = 1 ] && overlap=1

# Line tables (ZORV_DEBUG_INFO=lines) are all the backtraces and sanitizer reports need.
# Most tests wait on peers, timers and child processes more than they compute, so twice as many
# run at once as there are cores, in both trees (the release suite on two cores: 541 s at -j 2;
# 417 s at -j 4, with other builds beside it). The window tests drive real windows through the
# test driver, which only a test build has.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_DEBUG_INFO=lines \
  -DZORV_TEST_DRIVER=ON
cmake --build build/release -j "$jobs"
[ "$sanitize" = 1 ] && configure_sanitize_tree
build_pid=
if [ "$overlap" = 1 ]; then
  build_log=$(mktemp "${TMPDIR:-/tmp}/zorv-sanitize-build-XXXXXX")
  # A group of its own, so that a failing release suite (which ends the script) ends the whole
  # build with it.
  setsid nice -n 19 cmake --build "$sanitize_tree" -j "$jobs" >"$build_log" 2>&1 &
  build_pid=$!
  trap '[ -n "$build_pid" ] && kill -TERM -- "-$build_pid" 2>/dev/null; rm -f "$build_log"' EXIT
fi
run_tests build/release -j $((2 * jobs))
if [ "$sanitize" = 1 ]; then
  if [ -n "$build_pid" ]; then
    status=0
    wait "$build_pid" || status=$?
    build_pid=
    cat "$build_log"
    [ "$status" = 0 ] || { echo "test.sh: the sanitizer build failed ($status)" >&2; exit 1; }
  fi
  cmake --build "$sanitize_tree" -j "$jobs"
  # clang's sanitizer runtime names functions and lines through llvm-symbolizer.
  sym=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
  [ -n "$sym" ] && export ASAN_SYMBOLIZER_PATH=$sym
  # Browser and window tests ("ui") run once, in the release tree. clang's runtime checks for
  # stack use after return by default (GCC's does not): a fake frame for every call of unoptimised
  # code made the web chat's 15 MiB messages miss their bounds, so the suite runs without it.
  ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=0 UBSAN_OPTIONS=print_stacktrace=1 \
    run_tests "$sanitize_tree" -j $((2 * jobs)) -LE ui
fi
[ "${ZORV_SKIP_FUZZ:-}" = 1 ] || bash scripts/fuzz.sh 15
