// The hash of a received file, computed while its chunks land, so that the check after the file
// is complete need not read it all again. Only for algorithms that read a file front to back
// (xxhash): the prefix that has landed in order is hashed from the chunks as they are written; a
// chunk that lands ahead of it is hashed from the file once the gap before it is filled.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorv {

class LandingHash {
 public:
  // A hash for a file of size bytes, or none when the algorithm cannot be computed this way.
  static std::unique_ptr<LandingHash> For(std::string_view algorithm, int64_t size);
  ~LandingHash();
  LandingHash(const LandingHash&) = delete;
  LandingHash& operator=(const LandingHash&) = delete;

  // The chunk data has just been written at offset into the open file fd. Called by one thread at
  // a time (the receiver's file lock).
  void Landed(int fd, int64_t offset, std::span<const uint8_t> data);

  // The hash, once every byte of the file has landed exactly once; none otherwise.
  std::optional<std::vector<uint8_t>> Final() const;

 private:
  struct State;
  explicit LandingHash(int64_t size);
  void feed(std::span<const uint8_t> data);

  int64_t size_;
  int64_t next_ = 0;  // everything before this offset has been hashed
  bool broken_ = false;
  std::map<int64_t, size_t> ahead_;  // chunks written beyond next_: offset, length
  std::vector<uint8_t> scratch_;
  std::unique_ptr<State> state_;
};

}  // namespace zorv
