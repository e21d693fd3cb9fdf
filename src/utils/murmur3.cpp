/*
 * Folds the input into two 64-bit halves, 16 bytes per round, then mixes in a tail of up to 15
 * bytes and the length. A closing exchange makes both halves depend on each other. No state
 * survives a call, so the whole input has to be passed at once.
 */
#include "utils/murmur3.hpp"

#include <bit>
#include <cstring>

namespace zorv::utils {
namespace {

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t fmix(uint64_t k) {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  k *= 0xc4ceb9fe1a85ec53ULL;
  k ^= k >> 33;
  return k;
}

// Copying through memcpy permits an unaligned p; the swap gives big-endian hosts the same digest.
inline uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

std::pair<uint64_t, uint64_t> Murmur3x64_128(std::span<const uint8_t> data, uint64_t seed) {
  constexpr uint64_t c1 = 0x87c37b91114253d5ULL, c2 = 0x4cf5ad432745937fULL;
  const uint8_t* p = data.data();
  const size_t len = data.size();
  const size_t blocks = len / 16;
  uint64_t h1 = seed, h2 = seed;
  for (size_t i = 0; i < blocks; ++i, p += 16) {
    uint64_t k1 = le64(p), k2 = le64(p + 8);
    k1 *= c1; k1 = rotl(k1, 31); k1 *= c2; h1 ^= k1;
    h1 = rotl(h1, 27); h1 += h2; h1 = h1 * 5 + 0x52dce729;
    k2 *= c2; k2 = rotl(k2, 33); k2 *= c1; h2 ^= k2;
    h2 = rotl(h2, 31); h2 += h1; h2 = h2 * 5 + 0x38495ab5;
  }
  const size_t rest = len & 15;
  uint64_t k1 = 0, k2 = 0;
  // With rest = 11, bytes 8 to 10 enter k2 at shifts 0, 8 and 16, and bytes 0 to 7 fill k1.
  for (size_t i = rest; i > 8; --i) k2 |= static_cast<uint64_t>(p[i - 1]) << (8 * (i - 9));
  for (size_t i = rest < 8 ? rest : 8; i > 0; --i) k1 |= static_cast<uint64_t>(p[i - 1]) << (8 * (i - 1));
  if (rest > 8) { k2 *= c2; k2 = rotl(k2, 33); k2 *= c1; h2 ^= k2; }
  if (rest > 0) { k1 *= c1; k1 = rotl(k1, 31); k1 *= c2; h1 ^= k1; }
  h1 ^= len;
  h2 ^= len;
  h1 += h2;
  h2 += h1;
  h1 = fmix(h1);
  h2 = fmix(h2);
  h1 += h2;
  h2 += h1;
  return {h1, h2};
}

}  // namespace zorv::utils
