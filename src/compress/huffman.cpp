#include "compress/huffman.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace zorv::compress {
namespace {

constexpr int kLiterals = 257;    // the bytes and the end of the block
constexpr int kDistances = 2;     // never used, but two codes of one bit, as every inflater accepts
constexpr int kLengthCodes = 19;  // of the code that codes the code lengths
constexpr int kMaxBits = 15;
constexpr int kMaxLengthBits = 7;
constexpr int kEndOfBlock = 256;
constexpr std::array<uint8_t, kLengthCodes> kLengthOrder = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5,
                                                            11, 4, 12, 3, 13, 2, 14, 1, 15};

// Code lengths of a Huffman code for the counts (0 for a count of 0), or the longest length when
// that exceeds maxBits (lens then unchanged).
int huffman(const uint32_t* count, int n, int maxBits, uint8_t* lens) {
  std::array<int, kLiterals> sym{};
  int m = 0;
  for (int i = 0; i < n; ++i)
    if (count[i] != 0) sym[m++] = i;
  std::sort(sym.begin(), sym.begin() + m,
            [&](int a, int b) { return count[a] < count[b] || (count[a] == count[b] && a < b); });
  // Leaves 0..m-1 by weight, then the inner nodes in the order they are made, which is also by
  // weight: the two lightest of either list make the next one.
  std::array<uint64_t, 2 * kLiterals> weight{};
  std::array<int, 2 * kLiterals> parent{};
  for (int k = 0; k < m; ++k) weight[k] = count[sym[k]];
  int leaf = 0, inner = m, next = m;
  auto take = [&] { return leaf < m && (inner >= next || weight[leaf] <= weight[inner]) ? leaf++ : inner++; };
  for (int k = 0; k < m - 1; ++k) {
    const int a = take(), b = take();
    weight[next] = weight[a] + weight[b];
    parent[a] = parent[b] = next;
    ++next;
  }
  // A parent is always made after its children: depths follow from the root down.
  std::array<int, 2 * kLiterals> depth{};
  int longest = 0;
  for (int k = next - 2; k >= 0; --k) {
    depth[k] = depth[parent[k]] + 1;
    if (k < m) longest = std::max(longest, depth[k]);
  }
  if (longest > maxBits) return longest;
  std::fill(lens, lens + n, 0);
  for (int k = 0; k < m; ++k) lens[sym[k]] = static_cast<uint8_t>(depth[k]);
  return longest;
}

// Lengths of a complete code of at most maxBits for the counts. Two symbols at least get a code
// (a code of one would be incomplete, which inflaters refuse for the code-length code); counts
// that would make it too deep are halved until it fits.
void buildLengths(const uint32_t* count, int n, int maxBits, uint8_t* lens) {
  std::array<uint32_t, kLiterals> c{};
  std::copy(count, count + n, c.begin());
  int used = static_cast<int>(std::count_if(c.begin(), c.begin() + n, [](uint32_t x) { return x != 0; }));
  for (int i = 0; i < n && used < 2; ++i)
    if (c[i] == 0) c[i] = 1, ++used;
  while (huffman(c.data(), n, maxBits, lens) > maxBits) {
    for (int i = 0; i < n; ++i)
      if (c[i] != 0) c[i] = (c[i] + 1) / 2;
  }
}

// Canonical codes for the lengths, bit-reversed: DEFLATE sends a code's first bit first, and the
// bit buffer below fills from its lowest bit.
void canonical(const uint8_t* lens, int n, uint16_t* codes) {
  std::array<int, kMaxBits + 1> count{};
  for (int i = 0; i < n; ++i) ++count[lens[i]];
  count[0] = 0;
  std::array<int, kMaxBits + 1> next{};
  int code = 0;
  for (int b = 1; b <= kMaxBits; ++b) {
    code = (code + count[b - 1]) << 1;
    next[b] = code;
  }
  for (int i = 0; i < n; ++i) {
    if (lens[i] == 0) continue;
    unsigned v = static_cast<unsigned>(next[lens[i]]++), r = 0;
    for (int b = 0; b < lens[i]; ++b, v >>= 1) r = r << 1 | (v & 1);
    codes[i] = static_cast<uint16_t>(r);
  }
}

// Bits in the order DEFLATE reads them. Each flush stores eight bytes and keeps fewer than eight
// bits, so up to 56 bits may be put between flushes; the output needs eight bytes of slack.
struct BitWriter {
  uint8_t* p;
  uint64_t acc = 0;
  int n = 0;
  void put(uint32_t v, int len) {
    acc |= static_cast<uint64_t>(v) << n;
    n += len;
  }
  void flush() {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &acc, 8);
    } else {
      for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(acc >> (8 * i));
    }
    p += n >> 3;
    acc >>= n & ~7;
    n &= 7;
  }
};

struct LengthSymbol {
  uint8_t sym, extra;
};
constexpr std::array<int, kLengthCodes> kExtraBits = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};

// The code lengths of both codes as one run-length coded sequence (symbols 16, 17 and 18 repeat).
int runLengths(const uint8_t* lens, int n, LengthSymbol* out) {
  int k = 0;
  for (int i = 0; i < n;) {
    const uint8_t l = lens[i];
    int run = 1;
    while (i + run < n && lens[i + run] == l) ++run;
    i += run;
    if (l == 0) {
      for (; run >= 11; run -= std::min(run, 138)) out[k++] = {18, static_cast<uint8_t>(std::min(run, 138) - 11)};
      if (run >= 3) out[k++] = {17, static_cast<uint8_t>(run - 3)}, run = 0;
    } else {
      out[k++] = {l, 0};
      for (--run; run >= 3; run -= std::min(run, 6)) out[k++] = {16, static_cast<uint8_t>(std::min(run, 6) - 3)};
    }
    for (; run > 0; --run) out[k++] = {l, 0};
  }
  return k;
}

}  // namespace

bool HuffmanOnlyTo(std::span<const uint8_t> data, std::vector<uint8_t>& out, size_t limit) {
  if (data.empty()) return false;
  // Byte counts in four tables: consecutive equal bytes would otherwise wait on one another.
  std::array<std::array<uint32_t, 256>, 4> counts{};
  const uint8_t* in = data.data();
  const size_t n = data.size();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++counts[0][in[i]];
    ++counts[1][in[i + 1]];
    ++counts[2][in[i + 2]];
    ++counts[3][in[i + 3]];
  }
  for (; i < n; ++i) ++counts[0][in[i]];
  // A block is counted in 32 bits, plenty for what one is ever given (a chunk or a message).
  std::array<uint32_t, kLiterals> freq{};
  for (int c = 0; c < 256; ++c) freq[c] = counts[0][c] + counts[1][c] + counts[2][c] + counts[3][c];
  freq[kEndOfBlock] = 1;

  std::array<uint8_t, kLiterals + kDistances> lens{};
  buildLengths(freq.data(), kLiterals, kMaxBits, lens.data());
  lens[kLiterals] = lens[kLiterals + 1] = 1;
  std::array<LengthSymbol, kLiterals + kDistances> rle{};
  const int symbols = runLengths(lens.data(), kLiterals + kDistances, rle.data());
  std::array<uint32_t, kLengthCodes> lengthFreq{};
  for (int k = 0; k < symbols; ++k) ++lengthFreq[rle[k].sym];
  std::array<uint8_t, kLengthCodes> lengthLens{};
  buildLengths(lengthFreq.data(), kLengthCodes, kMaxLengthBits, lengthLens.data());
  int hclen = kLengthCodes;
  while (hclen > 4 && lengthLens[kLengthOrder[hclen - 1]] == 0) --hclen;

  // The exact size first: a block that would not fit is never written.
  uint64_t bits = 3 + 5 + 5 + 4 + 3 * static_cast<uint64_t>(hclen);
  for (int k = 0; k < symbols; ++k) bits += lengthLens[rle[k].sym] + kExtraBits[rle[k].sym];
  for (int c = 0; c < kLiterals; ++c) bits += static_cast<uint64_t>(freq[c]) * lens[c];
  const size_t bytes = static_cast<size_t>((bits + 7) / 8);
  if (bytes > limit) return false;

  std::array<uint16_t, kLiterals> codes{};
  canonical(lens.data(), kLiterals, codes.data());
  std::array<uint16_t, kLengthCodes> lengthCodes{};
  canonical(lengthLens.data(), kLengthCodes, lengthCodes.data());

  const size_t start = out.size();
  out.resize(start + bytes + 8);
  BitWriter w{out.data() + start};
  w.put(1, 1);  // the final block
  w.put(2, 2);  // dynamic Huffman codes
  w.put(kLiterals - 257, 5);
  w.put(kDistances - 1, 5);
  w.put(static_cast<uint32_t>(hclen - 4), 4);
  w.flush();
  for (int k = 0; k < hclen; ++k) {
    w.put(lengthLens[kLengthOrder[k]], 3);
    w.flush();
  }
  for (int k = 0; k < symbols; ++k) {
    const LengthSymbol s = rle[k];
    w.put(lengthCodes[s.sym], lengthLens[s.sym]);
    w.put(s.extra, kExtraBits[s.sym]);
    w.flush();
  }
  // Four literals fit between flushes when no code is longer than 14 bits, else three.
  const int longest = *std::max_element(lens.begin(), lens.begin() + kLiterals);
  i = 0;
  if (longest <= 14) {
    for (; i + 4 <= n; i += 4) {
      w.put(codes[in[i]], lens[in[i]]);
      w.put(codes[in[i + 1]], lens[in[i + 1]]);
      w.put(codes[in[i + 2]], lens[in[i + 2]]);
      w.put(codes[in[i + 3]], lens[in[i + 3]]);
      w.flush();
    }
  }
  for (; i + 3 <= n; i += 3) {
    w.put(codes[in[i]], lens[in[i]]);
    w.put(codes[in[i + 1]], lens[in[i + 1]]);
    w.put(codes[in[i + 2]], lens[in[i + 2]]);
    w.flush();
  }
  for (; i < n; ++i) {
    w.put(codes[in[i]], lens[in[i]]);
    w.flush();
  }
  w.put(codes[kEndOfBlock], lens[kEndOfBlock]);
  w.n += 7;  // the last byte, padded with zeros
  w.flush();
  out.resize(start + bytes);
  return true;
}

}  // namespace zorv::compress
