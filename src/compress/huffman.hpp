// Huffman-only DEFLATE: one dynamic block that codes every byte as a literal, with a code built from
// the data's own byte counts. zlib's Z_HUFFMAN_ONLY makes the same kind of stream, but walks its
// match machinery byte by byte (under 100 MB/s); this codes with a 64-bit bit buffer, several
// times faster.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace zorv::compress {

// Appends the whole raw DEFLATE stream (one final block) of data to out and returns true when it
// comes out at most limit bytes long; otherwise appends nothing and returns false.
bool HuffmanOnlyTo(std::span<const uint8_t> data, std::vector<uint8_t>& out, size_t limit);

}  // namespace zorv::compress
