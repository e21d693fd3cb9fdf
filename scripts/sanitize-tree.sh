# Sourced by scripts/test.sh and scripts/fuzz.sh: the one sanitizer tree both use. clang 19 builds
# it with ASan and UBSan everywhere and coverage hooks in the engine, so the suite runs there and
# the fuzz targets link the same libraries (one sanitizer build instead of two).
# CC_FUZZ/CXX_FUZZ name other clang binaries. Naming the compilers on the command line makes
# cmake start the cache afresh in a tree that an older script configured with GCC.
sanitize_tree=build/asan
configure_sanitize_tree() {
  cmake -S . -B "$sanitize_tree" -G Ninja -DCMAKE_C_COMPILER="${CC_FUZZ:-clang-19}" \
    -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++-19}" -DCMAKE_BUILD_TYPE=Debug -DZORV_SANITIZE=ON \
    -DZORV_FUZZ=ON -DZORV_BENCH=OFF -DZORV_DEBUG_INFO=lines -DZORV_TEST_DRIVER=ON "$@"
}
