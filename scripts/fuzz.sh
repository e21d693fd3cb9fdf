#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 19, ASan + UBSan) in the sanitizer tree scripts/test.sh also
# runs the suite in (build/asan) and runs each one on its seed corpus for the given number of
# seconds (default 20). Saved regression inputs are replayed first.
# New corpus entries and any crash, leak or timeout input go to a temporary folder, never into the
# repository; the folder is kept and named when a target fails.
#   bash scripts/fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
jobs=${ZORV_FUZZ_BUILD_JOBS:-$(nproc)}
source scripts/sanitize-tree.sh
tree=$sanitize_tree

# After scripts/test.sh's sanitizer pass the targets are built already.
configure_sanitize_tree >/dev/null
cmake --build "$tree" -j "$jobs" --target fuzz

work=$(mktemp -d "${TMPDIR:-/tmp}/zorv-fuzz-XXXXXX")
# Reports name functions and lines when a symbolizer is installed.
sym=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
[ -n "$sym" ] && export ASAN_SYMBOLIZER_PATH=$sym
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# One target: replays its regressions, then fuzzes. What it prints goes to a report of its own
# and a failure leaves a mark in its folder, so that targets can run side by side.
run_target() {
  local target=$1
  local corpus=tests/fuzz/corpus/$target
  local regressions=tests/fuzz/regressions/$target
  local out=$work/$target
  mkdir -p "$out/new" "$out/artifacts"
  local flags=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix="$out/artifacts/")
  # Unpacking prints progress lines for every entry; closing the target's own output keeps the
  # log readable (libFuzzer and sanitizer reports still come through).
  [ "$target" = fuzz_zip ] && flags+=(-close_fd_mask=3)
  # The relay's worker threads end after the input that started them, and a leak check that meets
  # one mid-exit (per input, or at process exit while the relay still runs) takes its thread-local
  # cipher context for a leak. The relay's leaks are checked by its unit tests under ASan instead.
  local leaks=1
  [ "$target" = fuzz_relay ] && flags+=(-detect_leaks=0) && leaks=0
  local ok=1
  {
    echo "== $target: ${seconds}s"
    if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
      ASAN_OPTIONS=detect_leaks=$leaks:abort_on_error=1 \
        "$tree/$target" "${flags[@]}" "$regressions"/* >"$out/replay.log" 2>&1 || ok=0
    fi
    if [ "$ok" = 1 ]; then
      local dirs=("$out/new" "$corpus")
      [ -d "$regressions" ] && dirs+=("$regressions")
      ASAN_OPTIONS=detect_leaks=$leaks:abort_on_error=1 \
        "$tree/$target" "${flags[@]}" -max_total_time="$seconds" -print_final_stats=1 "${dirs[@]}" \
        >"$out/fuzz.log" 2>&1 || ok=0
      grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss_mb)' "$out/fuzz.log" || true
    fi
    if [ "$ok" = 0 ]; then
      echo "!! $target failed; logs and inputs in $out"
      tail -n 40 "$out"/*.log
      touch "$out/failed"
    fi
  } >"$work/$target.report" 2>&1
}

# As many targets at once as the build had jobs: each is one process on one core for its time.
targets=()
for src in tests/fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_target "$target" &
done
wait
failed=()
for target in "${targets[@]}"; do
  if [ -e "$work/$target/failed" ]; then
    cat "$work/$target.report" >&2
    failed+=("$target")
  else
    cat "$work/$target.report"
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz.sh: failing targets: ${failed[*]} (see $work)" >&2
  exit 1
fi
rm -rf "$work"
echo "fuzz.sh: every target ran ${seconds}s without a finding"
