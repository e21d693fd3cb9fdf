// Compiled for the baseline instruction set; also holds the runtime choice.
// The hash headers read packets through casts of char pointers; keep the optimiser from
// assuming those reads cannot see the caller's byte stores.
#ifndef __clang__
#pragma GCC optimize("no-strict-aliasing")
#endif

#include <new>

#include "highwayhash/highwayhash.h"
#include "utils/highway_stream.hpp"
#include "utils/highway_target_ops.hpp"

namespace zorv::utils::highway {

const Ops& PortableOps() {
  static const Ops ops{init, append, finish};
  return ops;
}

const Ops& Best() {
  static const Ops& best = __builtin_cpu_supports("avx2") ? AVX2Ops() : PortableOps();
  return best;
}

}  // namespace zorv::utils::highway
