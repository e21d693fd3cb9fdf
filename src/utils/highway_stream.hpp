// HighwayHash-256 over a stream of chunks, with the fastest code the processor runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorv::utils::highway {

// Opaque state, big enough for every implementation (checked where each is compiled).
struct alignas(64) State {
  unsigned char bytes[512];
};

struct Ops {
  void (*init)(State*, const uint64_t key[4]);
  void (*append)(State*, const char* data, size_t size);
  void (*finish)(State*, uint64_t out[4]);
};

const Ops& Best();

// Per-target tables; each lives in a file compiled for its instruction set.
const Ops& PortableOps();
const Ops& AVX2Ops();

}  // namespace zorv::utils::highway
