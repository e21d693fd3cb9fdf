/*
 * Finds the blocks of a file that hold only zero bytes and describes them as a compact range list:
 * the block size, then pairs of start offset and block count. MissingChunks builds such a list,
 * and the two expanders turn one back into single offsets, the form ChunkBytes adds up.
 * ExpandPeerChunkRanges checks the list against the file size first, while ExpandChunkRanges takes
 * it as it is.
 */
#include "zorv/chunks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

namespace zorv {

// An empty result means no zero block, but also a file that cannot be opened or has another size.
// A block whose real content is all zeros is listed too.
std::vector<int64_t> MissingChunks(const std::string& path, int64_t expectedSize, int64_t blockSize,
                                   const std::function<void(int64_t)>& progress) {
  std::vector<int64_t> offsets;
  if (blockSize <= 0) return {};
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size != expectedSize) {
    ::close(fd);
    return {};
  }
  // Large reads keep the scan at disk speed; each block inside is tested on its own.
  const int64_t per = std::max<int64_t>(1, (int64_t{1} << 20) / blockSize);
  std::vector<char> buf(static_cast<size_t>(per * blockSize));
  int64_t pos = 0;
  while (pos < expectedSize) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), pos);
    if (n <= 0) break;
    // A short read before the end must not shift the blocks that follow off their boundaries.
    if (pos + n < expectedSize && n >= blockSize) n -= n % blockSize;
    for (int64_t at = 0; at < n; at += blockSize) {
      int64_t len = std::min<int64_t>(blockSize, n - at);
      const char* p = buf.data() + at;
      bool zero = std::all_of(p, p + len, [](char c) { return c == 0; });
      if (zero) offsets.push_back(pos + at);
    }
    if (progress) progress(n);
    pos += n;
  }
  ::close(fd);
  if (offsets.empty()) return {};
  std::vector<int64_t> ranges{blockSize, offsets[0]};
  int64_t count = 1;
  for (size_t i = 1; i < offsets.size(); ++i) {
    // Neighbours join one run: block size 10 with offsets 0, 10, 30 gives {10, 0, 2, 30, 1}.
    if (offsets[i] - offsets[i - 1] <= blockSize) {
      ++count;
    } else {
      ranges.push_back(count);
      ranges.push_back(offsets[i]);
      count = 1;
    }
  }
  ranges.push_back(count);
  return ranges;
}

int64_t ChunkBytes(const std::vector<int64_t>& offsets, int64_t fileSize) {
  int64_t n = 0;
  // The last chunk counts only up to the file's end, and an offset past it counts 0.
  for (int64_t off : offsets) n += std::clamp<int64_t>(fileSize - off, 0, kChunkSize);
  return n;
}

std::vector<int64_t> ExpandChunkRanges(const std::vector<int64_t>& ranges) {
  std::vector<int64_t> out;
  if (ranges.size() < 3) return out;
  int64_t block = ranges[0];
  for (size_t i = 1; i + 1 < ranges.size(); i += 2) {
    for (int64_t j = 0; j < ranges[i + 1]; ++j) out.push_back(ranges[i] + j * block);
  }
  return out;
}

Result<std::vector<int64_t>> ExpandPeerChunkRanges(const std::vector<int64_t>& ranges, int64_t fileSize) {
  if (ranges.empty()) return std::vector<int64_t>{};
  if (ranges.size() < 3 || ranges.size() % 2 == 0 || ranges[0] != kChunkSize) {
    return Fail("bad chunk range list");
  }
  // Rounded up, so a partial last chunk counts; this bounds count before the loop runs.
  const int64_t maxChunks = (std::max<int64_t>(fileSize, 0) + kChunkSize - 1) / kChunkSize;
  std::vector<int64_t> out;
  std::unordered_set<int64_t> seen;
  for (size_t i = 1; i + 1 < ranges.size(); i += 2) {
    int64_t start = ranges[i], count = ranges[i + 1];
    if (start < 0 || start % kChunkSize != 0 || count < 0 || count > maxChunks) {
      return Fail("bad chunk range list");
    }
    for (int64_t j = 0; j < count; ++j) {
      int64_t off = start + j * kChunkSize;
      // Refusing repeats keeps the result at no more than maxChunks offsets.
      if (off >= fileSize || !seen.insert(off).second) return Fail("bad chunk range list");
      out.push_back(off);
    }
  }
  return out;
}

}  // namespace zorv
