#!/usr/bin/env bash
# Builds Zorv and starts it: with no arguments the graphical application, otherwise the command
# line with those arguments (`run.sh relay` runs a relay on the default ports).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORV_BENCH=OFF
cmake --build build/release -j "$(nproc)" --target zorv
exec ./build/release/zorv "$@"
