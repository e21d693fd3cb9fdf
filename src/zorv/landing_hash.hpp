// The hash of a received file, computed while its chunks land, so that the check after the file
// is complete need not read it all again. For the algorithms that read a file front to back
// (xxhash, md5, highway): the prefix that is final is hashed as it grows, from the chunks as they
// are written; a chunk that lands ahead of it, and on a resume every region that was already there,
// is hashed from the file once everything before it is final.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorv {

namespace utils {
class FileDigest;
}

class LandingHash {
 public:
  // A hash for a file of size bytes of which the chunks at the offsets requested will land (none:
  // every chunk); none when the algorithm cannot be computed this way.
  static std::unique_ptr<LandingHash> For(std::string_view algorithm, int64_t size,
                                          std::vector<int64_t> requested = {});
  ~LandingHash();
  LandingHash(const LandingHash&) = delete;
  LandingHash& operator=(const LandingHash&) = delete;

  // The chunk data has just been written at offset into the open file fd. Called by one thread at
  // a time (the receiver's file lock).
  void Landed(int fd, int64_t offset, std::span<const uint8_t> data);

  // The hash, once every requested byte has landed exactly once (the rest read from fd); none
  // otherwise.
  std::optional<std::vector<uint8_t>> Final(int fd);

 private:
  LandingHash(int64_t size, std::unique_ptr<utils::FileDigest> digest, std::vector<int64_t> requested);
  void feed(std::span<const uint8_t> data);
  bool feedFromFile(int fd, int64_t offset, int64_t len);
  bool requestedAt(int64_t offset) const;
  // Hashes what is final from next_ on: landed chunks and regions that were already there.
  void advance(int fd);

  int64_t size_;
  int64_t next_ = 0;  // everything before this offset has been hashed
  bool broken_ = false;
  std::vector<int64_t> requested_;   // sorted; empty: every chunk comes
  std::map<int64_t, size_t> ahead_;  // chunks written beyond next_: offset, length
  std::vector<uint8_t> scratch_;
  std::unique_ptr<utils::FileDigest> digest_;
};

}  // namespace zorv
