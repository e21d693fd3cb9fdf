// MurmurHash3, x64 128-bit variant, as the sampling file hash uses it.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace zorv::utils {

// The two 64-bit halves (h1, h2) of the digest of data; both halves start from seed.
std::pair<uint64_t, uint64_t> Murmur3x64_128(std::span<const uint8_t> data, uint64_t seed = 0);

}  // namespace zorv::utils
