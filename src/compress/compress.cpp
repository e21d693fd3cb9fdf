#include "compress/compress.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <libdeflate.h>
#include <zlib.h>

#include "base/log.hpp"
#include "compress/huffman.hpp"

namespace zorv::compress {
namespace {

// zlib counts in 32-bit units; larger buffers go through in pieces.
constexpr size_t kPiece = size_t{1} << 30;

// Setting up a deflater allocates a few hundred KiB (beyond malloc's mmap threshold), which would
// dominate a 32 KiB chunk; each thread keeps one stream and resets it instead.
struct Deflater {
  z_stream strm{};
  int level = 0;
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&strm);
  }
  bool prepare(int want) {
    if (ready && level == want) return deflateReset(&strm) == Z_OK;
    if (ready) deflateEnd(&strm);
    strm = z_stream{};
    int zlevel = want == kHuffmanOnly ? 1 : want;
    int strategy = want == kHuffmanOnly ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
    ready = deflateInit2(&strm, zlevel, Z_DEFLATED, -15, 8, strategy) == Z_OK;
    level = want;
    return ready;
  }
};

struct Inflater {
  z_stream strm{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&strm);
  }
  bool prepare() {
    if (ready) return inflateReset(&strm) == Z_OK;
    strm = z_stream{};
    ready = inflateInit2(&strm, -15) == Z_OK;
    return ready;
  }
};

// Stored blocks carry at most this many bytes each.
constexpr size_t kStoredMax = 65535;

// Whether Huffman coding of literals would save enough to be worth its time, judged from the
// zeroth-order entropy of the byte histogram (a lower bound of what Huffman coding reaches, which
// also pays a code table of up to a few hundred bytes per block). Larger inputs are sampled in
// evenly spread slices: 4 KiB tells random data (about 7.95 bits a byte measured) from anything
// worth coding, and counting a whole 32 KiB chunk cost more than the rest of the chunk's path.
bool huffmanPays(std::span<const uint8_t> data) {
  constexpr size_t kSampleMax = 4 << 10;
  constexpr size_t kSlice = 256;
  if (data.size() < 1024) return true;  // session messages: small, and mostly text
  // n*log2(n) for every count a sample can reach.
  static const auto nlogn = [] {
    auto t = std::make_unique<double[]>(kSampleMax + 1);
    t[0] = 0;
    for (size_t n = 1; n <= kSampleMax; ++n) t[n] = static_cast<double>(n) * std::log2(static_cast<double>(n));
    return t;
  }();
  uint32_t counts[4][256] = {};
  size_t sampled = 0;
  auto count = [&](const uint8_t* p, size_t n) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++counts[0][p[i]];
      ++counts[1][p[i + 1]];
      ++counts[2][p[i + 2]];
      ++counts[3][p[i + 3]];
    }
    for (; i < n; ++i) ++counts[0][p[i]];
    sampled += n;
  };
  if (data.size() <= kSampleMax) {
    count(data.data(), data.size());
  } else {
    const size_t slices = kSampleMax / kSlice;
    const size_t step = (data.size() - kSlice) / (slices - 1);
    for (size_t k = 0; k < slices; ++k) count(data.data() + k * step, kSlice);
  }
  // bits = -sum n*log2(n/total) = total*log2(total) - sum n*log2(n)
  double sum = 0;
  for (int c = 0; c < 256; ++c) sum += nlogn[counts[0][c] + counts[1][c] + counts[2][c] + counts[3][c]];
  const double total = static_cast<double>(sampled);
  const double bits = nlogn[sampled] - sum;
  // Estimated coded size of the sample against its stored size; below 3% saved is not worth it.
  const double coded = bits / 8 + 300.0 * (total / static_cast<double>(data.size()));
  return coded < total * 0.97;
}

// Raw DEFLATE of stored blocks (BTYPE 00): the bytes as they are, behind a 5-byte header per block.
void storeTo(std::span<const uint8_t> data, Bytes& out) {
  const size_t blocks = std::max<size_t>(1, (data.size() + kStoredMax - 1) / kStoredMax);
  size_t at = out.size();
  out.resize(at + data.size() + 5 * blocks);
  size_t pos = 0;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t len = std::min(kStoredMax, data.size() - pos);
    const bool last = b + 1 == blocks;
    uint8_t* h = out.data() + at;
    h[0] = last ? 1 : 0;  // BFINAL, BTYPE 00, then padding to the byte boundary
    h[1] = static_cast<uint8_t>(len);
    h[2] = static_cast<uint8_t>(len >> 8);
    h[3] = static_cast<uint8_t>(~len);
    h[4] = static_cast<uint8_t>(~len >> 8);
    if (len > 0) std::memcpy(h + 5, data.data() + pos, len);
    at += 5 + len;
    pos += len;
  }
}

// The Huffman-only block of data when it pays (judged from a sample first, then exactly), else
// nothing appended and false. Small messages are not worth the two code tables: building them and
// the receiver's decoding tables cost more than the hundred bytes or so they save (the per-file
// messages of a folder of small files are 100-300 bytes).
bool codeTo(std::span<const uint8_t> data, Bytes& out) {
  constexpr size_t kWorthCoding = 512;
  if (data.size() < kWorthCoding || !huffmanPays(data)) return false;
  const size_t stored = data.size() + 5 * std::max<size_t>(1, (data.size() + kStoredMax - 1) / kStoredMax);
  return HuffmanOnlyTo(data, out, stored - stored / 32);
}

std::string zlibText(const z_stream& strm, int rc) {
  if (strm.msg) return strm.msg;
  return zError(rc);
}

}  // namespace

void compress(std::span<const uint8_t> data, Bytes& out, int level) {
  if (level < kHuffmanOnly || level > 9) {
    LOG_DEBUG("error level data: invalid compression level {}", level);
    return;
  }
  // Incompressible data (media, archives, encrypted files) would cost Huffman coding's time for
  // nothing; stored blocks move it at copying speed and any inflater reads them.
  if (level == kHuffmanOnly) {
    if (!codeTo(data, out)) storeTo(data, out);
    return;
  }
  thread_local Deflater d;
  if (!d.prepare(level)) {
    LOG_DEBUG("error level data: {}", d.ready ? zlibText(d.strm, Z_STREAM_ERROR) : "cannot set up deflate");
    d.ready = false;
    return;
  }
  z_stream& s = d.strm;
  const size_t start = out.size();
  // The bound holds for the whole stream, so one resize and no growth while coding.
  out.resize(start + deflateBound(&s, static_cast<uLong>(data.size())));
  const uint8_t* in = data.data();
  size_t inLeft = data.size();
  uint8_t* dst = out.data() + start;
  size_t outLeft = out.size() - start;
  int rc = Z_OK;
  while (rc == Z_OK) {
    s.next_in = const_cast<Bytef*>(in);
    s.avail_in = static_cast<uInt>(std::min(inLeft, kPiece));
    s.next_out = dst;
    s.avail_out = static_cast<uInt>(std::min(outLeft, kPiece));
    const uInt availIn = s.avail_in, availOut = s.avail_out;
    rc = deflate(&s, inLeft <= kPiece ? Z_FINISH : Z_NO_FLUSH);
    in += availIn - s.avail_in;
    inLeft -= availIn - s.avail_in;
    dst += availOut - s.avail_out;
    outLeft -= availOut - s.avail_out;
  }
  if (rc != Z_STREAM_END) {
    LOG_DEBUG("error writing data: {}", zlibText(s, rc));
    out.resize(start);
    return;
  }
  out.resize(static_cast<size_t>(dst - out.data()));
}

std::span<const uint8_t> CompressChunk(uint8_t* data, size_t n, Bytes& out) {
  const std::span<const uint8_t> in(data, n);
  out.clear();
  if (n > kStoredMax) {
    compress(in, out);
    return out;
  }
  if (codeTo(in, out)) return out;
  return StoreChunk(data, n);
}

std::span<const uint8_t> StoreChunk(uint8_t* data, size_t n) {
  uint8_t* h = data - kStoredHeader;
  h[0] = 1;  // BFINAL, BTYPE 00
  h[1] = static_cast<uint8_t>(n);
  h[2] = static_cast<uint8_t>(n >> 8);
  h[3] = static_cast<uint8_t>(~n);
  h[4] = static_cast<uint8_t>(~n >> 8);
  return {h, n + kStoredHeader};
}

std::optional<std::span<const uint8_t>> StoredBlock(std::span<const uint8_t> stream) {
  if (stream.size() < kStoredHeader || (stream[0] & 0x07) != 1) return std::nullopt;
  const size_t len = stream[1] | size_t{stream[2]} << 8;
  const size_t nlen = stream[3] | size_t{stream[4]} << 8;
  if ((len ^ nlen) != 0xFFFF || stream.size() - kStoredHeader < len) return std::nullopt;
  return stream.subspan(kStoredHeader, len);
}

Bytes Compress(std::span<const uint8_t> data, int level) {
  Bytes out;
  compress(data, out, level);
  return out;
}

namespace {

// A stream of stored blocks only (what incompressible chunks become) is copied out directly;
// false when the stream holds anything else, which then goes through zlib.
bool unstoreTo(std::span<const uint8_t> data, Bytes& out) {
  size_t total = 0;
  for (size_t at = 0;;) {
    if (data.size() - at < 5 || (data[at] & 0x06) != 0) return false;
    const size_t len = data[at + 1] | size_t{data[at + 2]} << 8;
    const size_t nlen = data[at + 3] | size_t{data[at + 4]} << 8;
    if ((len ^ nlen) != 0xFFFF || data.size() - at - 5 < len) return false;
    total += len;
    const bool last = data[at] & 1;
    at += 5 + len;
    if (last) break;
  }
  size_t to = out.size();
  out.resize(to + total);
  for (size_t at = 0;;) {
    const size_t len = data[at + 1] | size_t{data[at + 2]} << 8;
    if (len > 0) std::memcpy(out.data() + to, data.data() + at + 5, len);
    to += len;
    const bool last = data[at] & 1;
    at += 5 + len;
    if (last) return true;
  }
}

// A whole stream inflated in one call by the faster whole-buffer decoder (two to three times
// zlib's speed on Huffman-coded chunks), growing the room while it says it needs more; false, with
// out as it was, on a stream it refuses, which zlib then inflates to report the fault and keep
// what came before it.
bool inflateWhole(std::span<const uint8_t> data, Bytes& out) {
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  thread_local std::unique_ptr<libdeflate_decompressor, Free> d(libdeflate_alloc_decompressor());
  if (!d) return false;
  const size_t start = out.size();
  // Huffman-only chunks inflate to at most 8 times their size (a literal takes a bit at least);
  // one round of growth covers the rest.
  size_t room = std::clamp<size_t>(data.size() * 2, 1024, kMaxInflated);
  for (;;) {
    out.resize(start + room);
    size_t got = 0;
    const auto rc = libdeflate_deflate_decompress_ex(d.get(), data.data(), data.size(), out.data() + start, room,
                                                     nullptr, &got);
    if (rc == LIBDEFLATE_SUCCESS) {
      out.resize(start + got);
      return true;
    }
    if (rc != LIBDEFLATE_INSUFFICIENT_SPACE || room >= kMaxInflated) break;
    room = std::min(kMaxInflated, room * 8);
  }
  out.resize(start);
  return false;
}

}  // namespace

void decompress(std::span<const uint8_t> data, Bytes& out) {
  if (unstoreTo(data, out)) return;
  if (inflateWhole(data, out)) return;
  thread_local Inflater inf;
  if (!inf.prepare()) {
    LOG_DEBUG("error copying data: cannot set up inflate");
    inf.ready = false;
    return;
  }
  z_stream& s = inf.strm;
  const size_t start = out.size();
  // Huffman-only chunks inflate to about their own size; twice that rarely needs a second round.
  size_t filled = start;
  out.resize(start + std::clamp<size_t>(data.size() * 2, 1024, kMaxInflated));
  const uint8_t* in = data.data();
  size_t inLeft = data.size();
  std::string fault;
  for (;;) {
    if (filled == out.size()) {
      if (filled - start >= kMaxInflated) {
        fault = fmt::format("inflated data exceeds {} bytes", kMaxInflated);
        break;
      }
      out.resize(start + std::min(kMaxInflated, (out.size() - start) * 2));
    }
    s.next_in = const_cast<Bytef*>(in);
    s.avail_in = static_cast<uInt>(std::min(inLeft, kPiece));
    s.next_out = out.data() + filled;
    s.avail_out = static_cast<uInt>(std::min(out.size() - filled, kPiece));
    const uInt availIn = s.avail_in, availOut = s.avail_out;
    int rc = inflate(&s, Z_NO_FLUSH);
    in += availIn - s.avail_in;
    inLeft -= availIn - s.avail_in;
    filled += availOut - s.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && inLeft > 0 && filled == out.size()) continue;  // only needs room
    fault = rc == Z_BUF_ERROR ? "unexpected EOF" : zlibText(s, rc);
    break;
  }
  out.resize(filled);
  if (!fault.empty()) LOG_DEBUG("error copying data: {}", fault);
}

Bytes Decompress(std::span<const uint8_t> data) {
  Bytes out;
  decompress(data, out);
  return out;
}

}  // namespace zorv::compress
