// Compiled for AVX2 whatever the build flags; only called after a runtime check (see Best()).
// The hash headers keep target-specific code in per-target namespaces, so mixing is safe.
// Standard headers come before the target switch so that none of their inline functions is
// compiled for AVX2 here and then picked by the linker for callers elsewhere.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#ifdef __clang__
#pragma clang attribute push(__attribute__((target("avx2,bmi2,fma"))), apply_to = function)
#else
#pragma GCC target("avx2,bmi2,fma")
#endif
// The pragma does not set __AVX2__, which the hash headers test: name the target directly.
#define HH_TARGET_NAME AVX2

// The hash headers read packets through casts of char pointers; keep the optimiser from
// assuming those reads cannot see the caller's byte stores.
#ifndef __clang__
#pragma GCC optimize("no-strict-aliasing")
#endif

#include "highwayhash/highwayhash.h"
#include "utils/highway_stream.hpp"
#include "utils/highway_target_ops.hpp"

static_assert(HH_TARGET == HH_TARGET_AVX2, "the target pragma did not take effect");

namespace zorv::utils::highway {

const Ops& AVX2Ops() {
  static const Ops ops{init, append, finish};
  return ops;
}

}  // namespace zorv::utils::highway

#ifdef __clang__
#pragma clang attribute pop
#endif
