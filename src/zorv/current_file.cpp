#include "zorv/current_file.hpp"

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/log.hpp"
#include "zorv/chunks.hpp"
#include "zorv/landing_hash.hpp"

namespace zorv {
namespace {

// Makes [offset, offset + len) read as zeros without needing new space: a hole where the file
// system can punch one, else zeros over blocks that are already allocated.
void eraseRange(int fd, off_t offset, size_t len) {
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, static_cast<off_t>(len)) == 0) return;
  static const std::array<uint8_t, 4096> zeros{};
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::pwrite(fd, zeros.data(), std::min(zeros.size(), len - done), offset + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      LOG_ERROR("could not take back a chunk written in part at offset {}: {}", offset, std::strerror(errno));
      return;
    }
    done += static_cast<size_t>(w);
  }
}

}  // namespace

CurrentFile::CurrentFile() = default;

CurrentFile::~CurrentFile() {
  landing_.reset();  // its thread may still read the file
  if (fd_ >= 0) ::close(fd_);
}

std::vector<int64_t> CurrentFile::Ranges() const {
  std::lock_guard lock(mu_);
  return ranges_;
}

std::vector<int64_t> CurrentFile::Chunks() const {
  std::lock_guard lock(mu_);
  return chunks_;
}

void CurrentFile::SetRequested(std::vector<int64_t> ranges, std::vector<int64_t> chunks) {
  std::lock_guard lock(mu_);
  ranges_ = std::move(ranges);
  chunks_ = std::move(chunks);
  wanted_.clear();
  wanted_.insert(chunks_.begin(), chunks_.end());
}

std::pair<bool, std::unordered_set<int64_t>> CurrentFile::Wanted() const {
  std::lock_guard lock(mu_);
  return {chunks_.empty(), wanted_};
}

void CurrentFile::Open(int fd, std::string path, int64_t size, std::vector<int64_t> ranges, int index,
                       std::unique_ptr<LandingHash> hash) {
  std::vector<int64_t> chunks = ExpandChunkRanges(ranges);
  std::unique_lock handle(handleMu_);
  std::lock_guard lock(mu_);
  landing_.reset();  // its thread may still read the old file
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  path_ = std::move(path);
  size_ = size;
  ranges_ = std::move(ranges);
  chunks_ = std::move(chunks);
  chunksWritten_ = 0;
  closed_ = false;
  landing_ = std::move(hash);
  index_ = index;
  landedIndex_ = -1;
  landed_.reset();
  ++request_;
}

void CurrentFile::closeLocked() {
  closed_ = true;
  landing_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void CurrentFile::Close() {
  std::unique_lock handle(handleMu_);
  std::lock_guard lock(mu_);
  closeLocked();
}

uint64_t CurrentFile::Request() const {
  std::lock_guard lock(mu_);
  return request_;
}

std::optional<std::vector<uint8_t>> CurrentFile::TakeLandedHash(int index) {
  std::lock_guard lock(mu_);
  if (index != landedIndex_ || !landed_) return std::nullopt;
  landedIndex_ = -1;
  return std::exchange(landed_, std::nullopt);
}

CurrentFile::Landing CurrentFile::Write(uint64_t offset, std::span<const uint8_t> data, const ChunkHooks& hooks) {
  Landing out;
  {
    std::shared_lock writing(handleMu_);
    int fd = -1;
    {
      std::lock_guard lock(mu_);
      out.path = path_;
      out.size = size_;
      out.request = request_;
      if (closed_ || fd_ < 0) return out;
      fd = fd_;
    }
    if (hooks.cancelled()) {
      writing.unlock();
      return stop(out, hooks);
    }
    const size_t len = data.size();
    if (offset > static_cast<uint64_t>(out.size) || len > static_cast<uint64_t>(out.size) - offset) {
      out.what = Landed::Beyond;
      return out;
    }
    size_t done = 0;
    while (done < len) {
      ssize_t w = ::pwrite(fd, data.data() + done, len - done, static_cast<off_t>(offset + done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        out.error = w < 0 ? errno : ENOSPC;
        // A chunk written in part would pass a later resume scan as present; what got written is
        // taken back so the chunk reads as zeros and is asked for again.
        if (done > 0) eraseRange(fd, static_cast<off_t>(offset), done);
        out.what = Landed::WriteFailed;
        return out;
      }
      done += static_cast<size_t>(w);
    }
    if (landing_) {
      std::lock_guard hashing(hashMu_);
      landing_->Landed(fd, static_cast<int64_t>(offset), data);
    }
    bool complete = false;
    {
      std::lock_guard lock(mu_);
      const int64_t sent = hooks.counted(static_cast<int64_t>(len));
      const int64_t chunks = ++chunksWritten_;
      complete = (!chunks_.empty() && chunks == static_cast<int64_t>(chunks_.size())) || sent == size_;
    }
    out.what = Landed::Written;
    if (!complete) return out;
  }
  // The last chunk: the writes still in flight end before the file is closed.
  std::unique_lock handle(handleMu_);
  std::lock_guard lock(mu_);
  if (closed_ || fd_ < 0 || request_ != out.request) return out;
  if (landing_) {
    landed_ = landing_->Final(fd_);
    landedIndex_ = index_;
    landing_.reset();
  }
  closed_ = true;
  LOG_DEBUG("finished receiving!");
  if (::close(fd_) != 0) LOG_DEBUG("error closing {}: {}", path_, std::strerror(errno));
  fd_ = -1;
  out.what = Landed::Complete;
  if (auto r = hooks.complete(path_); !r) out.failure = r.error();
  return out;
}

CurrentFile::Landing CurrentFile::stop(Landing out, const ChunkHooks& hooks) {
  std::unique_lock handle(handleMu_);
  std::lock_guard lock(mu_);
  // Another worker may have closed it meanwhile (or the next file opened): nothing more to stop.
  if (closed_ || fd_ < 0 || request_ != out.request) return out;
  closed_ = true;
  landing_.reset();
  if (::close(fd_) != 0) {
    LOG_TRACE("closing {}: {}", path_, std::strerror(errno));
  } else {
    LOG_TRACE("Successful closing {}", path_);
  }
  fd_ = -1;
  hooks.stopped(path_);
  out.what = Landed::Stopped;
  return out;
}

}  // namespace zorv
