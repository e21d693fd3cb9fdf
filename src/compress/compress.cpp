#include "compress/compress.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <zlib.h>

#include "base/log.hpp"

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

Bytes Compress(std::span<const uint8_t> data, int level) {
  Bytes out;
  compress(data, out, level);
  return out;
}

void decompress(std::span<const uint8_t> data, Bytes& out) {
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
