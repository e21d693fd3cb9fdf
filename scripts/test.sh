#!/usr/bin/env bash
# Builds Zorv and runs every test: a release build, then the same tests under ASan and UBSan, then
# a short fuzz run of the parsers in that same sanitizer tree.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
source scripts/sanitize-tree.sh
run_suite() {
  local dir=$1; shift
  cmake --build "$dir" -j "$jobs"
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
# Line tables (ZORV_DEBUG_INFO=lines) are all the backtraces and sanitizer reports need.
# Most tests wait on peers, timers and child processes more than they compute, so twice as many
# run at once as there are cores, in both trees (the release suite on two cores: 541 s at -j 2;
# 417 s at -j 4, with other builds beside it). The window tests drive real windows through the
# test driver, which only a test build has.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_DEBUG_INFO=lines \
  -DZORV_TEST_DRIVER=ON
run_suite build/release -j $((2 * jobs))
if [ "${ZORV_SKIP_SANITIZE:-}" != 1 ]; then
  # Browser and window tests ("ui") run once, in the release tree.
  configure_sanitize_tree
  # clang's sanitizer runtime names functions and lines through llvm-symbolizer.
  sym=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
  [ -n "$sym" ] && export ASAN_SYMBOLIZER_PATH=$sym
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_suite "$sanitize_tree" -j $((2 * jobs)) -LE ui
fi
[ "${ZORV_SKIP_FUZZ:-}" = 1 ] || bash scripts/fuzz.sh 15
