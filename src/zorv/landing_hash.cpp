#include "zorv/landing_hash.hpp"

#include <unistd.h>

#include <cerrno>

#include <xxhash.h>

#include "utils/hash.hpp"

namespace zorv {

struct LandingHash::State {
  XXH64_state_t* xx = XXH64_createState();
  ~State() { XXH64_freeState(xx); }
};

LandingHash::LandingHash(int64_t size) : size_(size), state_(std::make_unique<State>()) {
  if (!state_->xx) broken_ = true;
  if (state_->xx) XXH64_reset(state_->xx, 0);
}

LandingHash::~LandingHash() = default;

std::unique_ptr<LandingHash> LandingHash::For(std::string_view algorithm, int64_t size) {
  if (algorithm != utils::kHashXXHash || size < 0) return nullptr;
  return std::unique_ptr<LandingHash>(new LandingHash(size));
}

void LandingHash::feed(std::span<const uint8_t> data) {
  XXH64_update(state_->xx, data.data(), data.size());
  next_ += static_cast<int64_t>(data.size());
}

void LandingHash::Landed(int fd, int64_t offset, std::span<const uint8_t> data) {
  if (broken_) return;
  if (offset != next_) {
    // A chunk that overlaps what is hashed or waiting would be counted twice: give up, and let the
    // check read the file.
    if (offset < next_ || ahead_.count(offset)) {
      broken_ = true;
      return;
    }
    ahead_.emplace(offset, data.size());
    return;
  }
  feed(data);
  // Chunks that landed early follow from the file, which the page cache still holds.
  for (auto it = ahead_.begin(); it != ahead_.end() && it->first <= next_; it = ahead_.erase(it)) {
    if (it->first < next_) {
      broken_ = true;
      return;
    }
    scratch_.resize(it->second);
    size_t got = 0;
    while (got < it->second) {
      ssize_t r = ::pread(fd, scratch_.data() + got, it->second - got, static_cast<off_t>(it->first + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        broken_ = true;
        return;
      }
      got += static_cast<size_t>(r);
    }
    feed(scratch_);
  }
}

std::optional<std::vector<uint8_t>> LandingHash::Final() const {
  if (broken_ || next_ != size_ || !ahead_.empty()) return std::nullopt;
  XXH64_canonical_t c;
  XXH64_canonicalFromHash(&c, XXH64_digest(state_->xx));  // big-endian, as the file hash gives it
  return std::vector<uint8_t>(c.digest, c.digest + sizeof c.digest);
}

}  // namespace zorv
