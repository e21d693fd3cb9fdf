// Raw DEFLATE (no zlib or gzip wrapper) for session messages and data chunks. Errors are logged at
// debug level, never returned: a damaged payload shows up in the caller as bad JSON or a short chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace zorv::compress {

using Bytes = std::vector<uint8_t>;

// Levels: -2 Huffman-only coding of literals (what every caller uses), -1 zlib's default, 0..9.
// At -2, data that Huffman coding would hardly shrink (judged from its byte histogram) is written
// as stored blocks instead, which any raw DEFLATE decoder accepts.
inline constexpr int kHuffmanOnly = -2;

// A hostile peer's stream could inflate without bound; no legitimate payload comes near this (a
// 64 MiB frame of Huffman-only DEFLATE inflates to at most 8 times its size).
inline constexpr size_t kMaxInflated = size_t{512} << 20;

// Appends the whole raw DEFLATE stream of data, final block included, to out. An invalid level
// logs "error level data: ..." and appends nothing.
void compress(std::span<const uint8_t> data, Bytes& out, int level = kHuffmanOnly);
Bytes Compress(std::span<const uint8_t> data, int level = kHuffmanOnly);

// Appends what inflates from data to out. A corrupt or cut-short stream logs "error copying
// data: ..." and leaves what was inflated before the fault. Bytes after the final block are ignored.
void decompress(std::span<const uint8_t> data, Bytes& out);
Bytes Decompress(std::span<const uint8_t> data);

// A chunk that coding would not shrink travels as one final stored block: these 5 bytes in front
// of its data.
inline constexpr size_t kStoredHeader = 5;

// The raw DEFLATE stream of the n bytes at data, as compress() makes it, for a caller that keeps
// kStoredHeader writable bytes in front of data: a stored block is made in place (the view starts
// kStoredHeader bytes before data; nothing is copied), a coded stream goes to out.
std::span<const uint8_t> CompressChunk(uint8_t* data, size_t n, Bytes& out);

// The same chunk as one final stored block made in place, without trying to code it (n at most
// 65535).
std::span<const uint8_t> StoreChunk(uint8_t* data, size_t n);

// The bytes of a stream that starts with one final stored block, in place; none for any other
// stream (which decompress() then inflates).
std::optional<std::span<const uint8_t>> StoredBlock(std::span<const uint8_t> stream);

// The names the data plane knows them by.
inline void CompressTo(std::span<const uint8_t> data, Bytes& out, int level = kHuffmanOnly) {
  compress(data, out, level);
}
inline void DecompressTo(std::span<const uint8_t> data, Bytes& out) { decompress(data, out); }

}  // namespace zorv::compress
