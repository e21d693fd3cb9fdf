// The stream operations for the HighwayHash target that the including file compiles for
// (HH_TARGET). Include it once per instruction-set file, after highwayhash.h; each copy stays
// in its own file's anonymous namespace.
#pragma once

#include "highwayhash/highwayhash.h"
#include "utils/highway_stream.hpp"

namespace zorv::utils::highway {
namespace {

using Cat = highwayhash::HighwayHashCatT<HH_TARGET>;
static_assert(sizeof(Cat) <= sizeof(State) && alignof(Cat) <= alignof(State));

void init(State* s, const uint64_t key[4]) {
  HH_ALIGNAS(32) highwayhash::HHKey k = {key[0], key[1], key[2], key[3]};
  new (s->bytes) Cat(k);
}
void append(State* s, const char* data, size_t size) { std::launder(reinterpret_cast<Cat*>(s->bytes))->Append(data, size); }
void finish(State* s, uint64_t out[4]) {
  highwayhash::HHResult256 r;
  std::launder(reinterpret_cast<Cat*>(s->bytes))->Finalize(&r);
  for (int i = 0; i < 4; ++i) out[i] = r[i];
}

}  // namespace
}  // namespace zorv::utils::highway
