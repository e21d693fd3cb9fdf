#include "zorv/landing_hash.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "utils/hash.hpp"

namespace zorv {
namespace {

// What is read back from the file at once: regions that were there, early chunks not held.
constexpr int64_t kReadBack = 1 << 20;

// Chunks that land ahead of the hashed prefix of a file that is not followed are kept in memory
// up to this much (enough for the whole of such a file); beyond it they are read back.
constexpr size_t kHoldMax = LandingHash::kFollowAbove;

}  // namespace

LandingHash::LandingHash(int64_t size, std::unique_ptr<utils::FileDigest> digest, std::vector<int64_t> requested,
                         bool follow)
    : size_(size), requested_(std::move(requested)), digest_(std::move(digest)), following_(follow) {
  std::sort(requested_.begin(), requested_.end());
}

LandingHash::~LandingHash() {
  if (!follower_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    abort_ = true;
  }
  cv_.notify_all();
  follower_.join();
}

std::unique_ptr<LandingHash> LandingHash::For(std::string_view algorithm, int64_t size,
                                              std::vector<int64_t> requested, int64_t followAbove) {
  if (size < 0) return nullptr;
  auto digest = utils::NewFileDigest(algorithm);
  if (!digest) return nullptr;
  return std::unique_ptr<LandingHash>(
      new LandingHash(size, std::move(digest), std::move(requested), size > followAbove));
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
    scratch_.Reserve(want);
    size_t got = 0;
    while (got < want) {
      ssize_t r = ::pread(fd, scratch_.data() + got, want - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    feed({scratch_.data(), want});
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
      if (!it->second.bytes.empty()) {
        feed(it->second.bytes);
        held_ -= it->second.bytes.size();
        spare_.push_back(std::move(it->second.bytes));
        ahead_.erase(it);
        continue;
      }
      len = static_cast<int64_t>(it->second.len);
      ahead_.erase(it);
    } else {
      // Already there before this transfer: up to the next chunk that comes.
      auto it = std::upper_bound(requested_.begin(), requested_.end(), next_);
      len = (it == requested_.end() ? size_ : std::min(*it, size_)) - next_;
    }
    if (!feedFromFile(fd, next_, len)) broken_ = true;
  }
}

void LandingHash::extendLocked() {
  while (frontier_ < size_) {
    if (!ahead_.empty() && ahead_.begin()->first < frontier_) {
      broken_ = true;  // overlaps what is final: counted twice
      return;
    }
    if (requestedAt(frontier_)) {
      auto it = ahead_.find(frontier_);
      if (it == ahead_.end()) return;  // not landed yet
      frontier_ += static_cast<int64_t>(it->second.len);
      ahead_.erase(it);
    } else {
      auto it = std::upper_bound(requested_.begin(), requested_.end(), frontier_);
      frontier_ = it == requested_.end() ? size_ : std::min(*it, size_);
    }
  }
}

void LandingHash::follow(int fd) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Woken for a whole piece (or the end) only: a wake-up per chunk cost more than the reading.
    waiting_ = true;
    cv_.wait(lock, [&] { return abort_ || broken_ || stop_ || frontier_ - next_ >= kReadBack; });
    waiting_ = false;
    if (abort_ || broken_ || next_ >= frontier_) return;  // stop_ with everything final hashed
    const int64_t from = next_;
    const int64_t len = std::min(frontier_ - from, kReadBack);
    lock.unlock();
    // next_ moves only here while the thread runs; feed() advances it.
    const bool ok = feedFromFile(fd, from, len);
    lock.lock();
    if (!ok) broken_ = true;
  }
}

void LandingHash::Landed(int fd, int64_t offset, std::span<const uint8_t> data) {
  if (following_) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      if (broken_) return;
      if (offset < frontier_ || ahead_.count(offset)) {
        broken_ = true;
      } else {
        ahead_.emplace(offset, Ahead{data.size(), {}});
        extendLocked();
      }
      if (!follower_.joinable() && !broken_) {
        try {
          follower_ = std::thread([this, fd] { follow(fd); });
        } catch (const std::system_error&) {
          broken_ = true;  // no thread to spare: the check reads the file instead
        }
      }
      wake = waiting_ && (broken_ || frontier_ - next_ >= kReadBack);
    }
    if (wake) cv_.notify_one();
    return;
  }
  if (broken_) return;
  if (offset == next_ && requestedAt(offset)) {
    feed(data);
  } else if (offset < next_ || ahead_.count(offset)) {
    broken_ = true;
    return;
  } else {
    Ahead early{data.size(), {}};
    if (held_ + data.size() <= kHoldMax && !data.empty()) {
      if (!spare_.empty()) {
        early.bytes = std::move(spare_.back());
        spare_.pop_back();
      }
      early.bytes.assign(data.begin(), data.end());
      held_ += data.size();
    }
    ahead_.emplace(offset, std::move(early));
  }
  advance(fd);
}

std::optional<std::vector<uint8_t>> LandingHash::Final(int fd) {
  if (following_) {
    {
      std::lock_guard lock(mu_);
      extendLocked();  // the regions that were there, up to the end
      stop_ = true;
    }
    cv_.notify_all();
    if (follower_.joinable()) {
      follower_.join();
    } else if (!broken_ && !feedFromFile(fd, next_, frontier_ - next_)) {
      broken_ = true;  // nothing landed: a resume with every chunk there, or an empty file
    }
    if (broken_ || next_ != size_ || !ahead_.empty()) return std::nullopt;
    return digest_->Final();
  }
  advance(fd);
  if (broken_ || next_ != size_ || !ahead_.empty()) return std::nullopt;
  return digest_->Final();
}

}  // namespace zorv
