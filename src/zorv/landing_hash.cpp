#include "zorv/landing_hash.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "utils/hash.hpp"

namespace zorv {
namespace {

// What is read back from the file at once: chunks that came early, regions that were there.
constexpr int64_t kReadBack = 1 << 20;

}  // namespace

LandingHash::LandingHash(int64_t size, std::unique_ptr<utils::FileDigest> digest, std::vector<int64_t> requested)
    : size_(size), requested_(std::move(requested)), digest_(std::move(digest)) {
  std::sort(requested_.begin(), requested_.end());
}

LandingHash::~LandingHash() = default;

std::unique_ptr<LandingHash> LandingHash::For(std::string_view algorithm, int64_t size,
                                              std::vector<int64_t> requested) {
  if (size < 0) return nullptr;
  auto digest = utils::NewFileDigest(algorithm);
  if (!digest) return nullptr;
  return std::unique_ptr<LandingHash>(new LandingHash(size, std::move(digest), std::move(requested)));
}

void LandingHash::feed(std::span<const uint8_t> data) {
  digest_->Update(data.data(), data.size());
  next_ += static_cast<int64_t>(data.size());
}

bool LandingHash::feedFromFile(int fd, int64_t offset, int64_t len) {
  // The file's page cache still holds what was just written, and a resumed file's old part is
  // read once here instead of once more after the transfer.
  while (len > 0) {
    const auto want = static_cast<size_t>(std::min(len, kReadBack));
    scratch_.resize(want);
    size_t got = 0;
    while (got < want) {
      ssize_t r = ::pread(fd, scratch_.data() + got, want - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    feed(scratch_);
    offset += static_cast<int64_t>(want);
    len -= static_cast<int64_t>(want);
  }
  return true;
}

bool LandingHash::requestedAt(int64_t offset) const {
  return requested_.empty() || std::binary_search(requested_.begin(), requested_.end(), offset);
}

void LandingHash::advance(int fd) {
  while (!broken_ && next_ < size_) {
    if (!ahead_.empty() && ahead_.begin()->first < next_) {
      // A chunk that overlaps what is hashed would be counted twice: give up, and let the check
      // read the file.
      broken_ = true;
      return;
    }
    int64_t len = 0;
    if (requestedAt(next_)) {
      auto it = ahead_.find(next_);
      if (it == ahead_.end()) return;  // not landed yet
      len = static_cast<int64_t>(it->second);
      ahead_.erase(it);
    } else {
      // Already there before this transfer: up to the next chunk that comes.
      auto it = std::upper_bound(requested_.begin(), requested_.end(), next_);
      len = (it == requested_.end() ? size_ : std::min(*it, size_)) - next_;
    }
    if (!feedFromFile(fd, next_, len)) broken_ = true;
  }
}

void LandingHash::Landed(int fd, int64_t offset, std::span<const uint8_t> data) {
  if (broken_) return;
  if (offset == next_ && requestedAt(offset)) {
    feed(data);
  } else if (offset < next_ || ahead_.count(offset)) {
    broken_ = true;
    return;
  } else {
    ahead_.emplace(offset, data.size());
  }
  advance(fd);
}

std::optional<std::vector<uint8_t>> LandingHash::Final(int fd) {
  advance(fd);
  if (broken_ || next_ != size_ || !ahead_.empty()) return std::nullopt;
  return digest_->Final();
}

}  // namespace zorv
