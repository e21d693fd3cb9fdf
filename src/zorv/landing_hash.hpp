// The hash of a received file, computed while its chunks land, so that the check after the file
// is complete need not read it all again. For the algorithms that read a file front to back
// (xxhash, md5, highway): the prefix that is final is hashed as it grows. A file small enough is
// hashed from its chunks as they are written, a chunk that lands ahead of the prefix kept in memory
// until everything before it is final. A larger one is hashed by a thread of its own that reads
// the final prefix back from the file (its page cache) as it grows: on several connections through
// a relay whole megabytes arrive ahead, more than is worth holding, and the writes need not wait
// for the hash. On a resume every region that was already there is read from the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/aligned.hpp"

namespace zorv {

namespace utils {
class FileDigest;
}

class LandingHash {
 public:
  // Files above this size are hashed by a thread that follows them (see above).
  static constexpr int64_t kFollowAbove = 16 << 20;

  // A hash for a file of size bytes of which the chunks at the offsets requested will land (none:
  // every chunk); none when the algorithm cannot be computed this way.
  static std::unique_ptr<LandingHash> For(std::string_view algorithm, int64_t size,
                                          std::vector<int64_t> requested = {},
                                          int64_t followAbove = kFollowAbove);
  // Stops the following thread, if any: the file may be closed after this.
  ~LandingHash();
  LandingHash(const LandingHash&) = delete;
  LandingHash& operator=(const LandingHash&) = delete;

  // The chunk data has just been written at offset into the open file fd, which stays open until
  // Final or the destructor. Called by one thread at a time (the receiver's write turn).
  void Landed(int fd, int64_t offset, std::span<const uint8_t> data);

  // The hash, once every requested byte has landed exactly once (the rest read from fd); none
  // otherwise.
  std::optional<std::vector<uint8_t>> Final(int fd);

 private:
  LandingHash(int64_t size, std::unique_ptr<utils::FileDigest> digest, std::vector<int64_t> requested, bool follow);
  void feed(std::span<const uint8_t> data);
  bool feedFromFile(int fd, int64_t offset, int64_t len);
  bool requestedAt(int64_t offset) const;
  // Hashes what is final from next_ on: landed chunks and regions that were already there.
  void advance(int fd);
  // Following: moves frontier_ over what is final, under mu_.
  void extendLocked();
  void follow(int fd);

  int64_t size_;
  int64_t next_ = 0;  // everything before this offset has been hashed
  bool broken_ = false;
  std::vector<int64_t> requested_;  // sorted; empty: every chunk comes
  struct Ahead {
    size_t len;
    std::vector<uint8_t> bytes;  // the chunk, while the held ones fit in a bound; else read back
  };
  std::map<int64_t, Ahead> ahead_;  // chunks written beyond the final prefix, by offset
  size_t held_ = 0;                 // bytes kept in ahead_
  std::vector<std::vector<uint8_t>> spare_;  // emptied chunk buffers, reused
  AlignedBuffer scratch_;
  std::unique_ptr<utils::FileDigest> digest_;

  // Following: the thread hashes [next_, frontier_) from the file; mu_ guards frontier_, broken_,
  // ahead_, stop_ and (while the thread runs) next_.
  const bool following_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t frontier_ = 0;
  bool stop_ = false;   // no more chunks: hash to the frontier, then end
  bool abort_ = false;  // end now
  bool waiting_ = false;  // the thread waits for more to hash
  std::thread follower_;
};

}  // namespace zorv
