// Chunk arithmetic shared by the sender and receiver: the resume scan that finds the all-zero blocks
// of a partial file, and the range list [block size, start, count, start, count, ...] naming them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zorv {

inline constexpr int64_t kChunkSize = 32768;

// Offsets of the blocks of path that hold only zero bytes, as a range list. Empty when the file
// cannot be read, has another size than expectedSize, or has no zero block. progress (may be
// empty) gets the bytes scanned as they go.
std::vector<int64_t> MissingChunks(const std::string& path, int64_t expectedSize, int64_t blockSize,
                                   const std::function<void(int64_t)>& progress = {});

// The bytes that chunks at these offsets hold in a file of fileSize bytes (the last may be short).
int64_t ChunkBytes(const std::vector<int64_t>& offsets, int64_t fileSize);

// The offsets a range list names, in list order; empty for an empty list.
std::vector<int64_t> ExpandChunkRanges(const std::vector<int64_t>& ranges);

// The same, for a list that came from the peer: every offset must be a multiple of the chunk size
// inside a file of fileSize bytes, and no offset may repeat.
Result<std::vector<int64_t>> ExpandPeerChunkRanges(const std::vector<int64_t>& ranges, int64_t fileSize);

}  // namespace zorv
