#!/bin/sh
# Builds the engine of another commit (default: the current `main`) in a git worktree and a build
# tree of its own, as its command-line test tool (the engine and the command-line layer, without
# the graphical mode), and prints the tool's path, for the test against the previous build:
#
#   ZORV_PREVIOUS_TOOL=$(tests/e2e/build_previous_zorv.sh) ctest -R interop_previous
#
# The worktree and its build stay in build/previous-<commit>/ (a second run only checks the build);
# remove them with `git worktree remove --force build/previous-<commit>/src`.
# JOBS sets the build's parallelism (default 3).
set -eu
ref=${1:-main}
root=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
commit=$(git -C "$root" rev-parse --verify "$ref^{commit}")
short=$(printf '%.12s' "$commit")
dir=${ZORV_PREVIOUS_DIR:-$root/build/previous-$short}
if [ ! -e "$dir/src/.git" ]; then
  mkdir -p "$dir"
  git -C "$root" worktree add --detach "$dir/src" "$commit" >&2
fi
if [ ! -f "$dir/build/build.ninja" ]; then
  cmake -S "$dir/src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BENCH=OFF >&2
fi
cmake --build "$dir/build" -j"${JOBS:-3}" --target transfer_tool >&2
echo "$dir/build/transfer_tool"
