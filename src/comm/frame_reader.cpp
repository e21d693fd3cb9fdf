#include "comm/frame_reader.hpp"

#include <algorithm>
#include <cstring>

#include "base/log.hpp"

namespace zorv::comm {
namespace {

// Room for a data chunk's frame and most of the next one; larger frames grow the buffer.
constexpr size_t kInitialBuffer = 256 << 10;
// A large frame's buffer grows by at most this much beyond the bytes that have arrived, so a bare
// header cannot make us hold 64 MiB.
constexpr size_t kGrowthStep = 1 << 20;

}  // namespace

Result<> FrameReader::fill(size_t need) {
  if (end_ == buf_.size()) {
    // Move what is left to the front before growing: the buffer then holds one frame at most.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      const size_t want = std::max(kInitialBuffer, std::min(need, end_ + kGrowthStep));
      buf_.resize(std::max(want, end_ + 1));
    }
  }
  auto n = c_.Connection()->Read(std::span<uint8_t>(buf_).subspan(end_));
  if (!n) return std::unexpected(n.error());
  end_ += *n;
  return Ok();
}

bool FrameReader::Ready() const {
  if (end_ - start_ < kHeaderSize) return false;
  const uint8_t* head = buf_.data() + start_;
  const uint32_t len = uint32_t(head[4]) | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 | uint32_t(head[7]) << 24;
  return end_ - start_ >= kHeaderSize + static_cast<size_t>(len);
}

Result<std::span<const uint8_t>> FrameReader::Next(std::optional<net::Clock::time_point> startBy) {
  if (start_ == end_) start_ = end_ = 0;
  // After an outsized frame the buffer goes back to its usual size: a peer must not make every
  // connection hold the largest frame it ever sent.
  if (buf_.size() > 4 * kInitialBuffer && end_ - start_ <= kInitialBuffer) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    buf_.resize(kInitialBuffer);
    buf_.shrink_to_fit();
  }
  if (end_ - start_ < kHeaderSize) {
    // Waiting for the next frame has no limit unless asked for, as with Comm::Read.
    if (startBy) {
      c_.Connection()->SetReadDeadline(*startBy);
    } else {
      c_.Connection()->ClearDeadlines();
    }
    while (end_ - start_ < kHeaderSize) {
      if (auto r = fill(kHeaderSize); !r) {
        LOG_DEBUG("initial read error: {}", r.error().text());
        const bool partial = end_ > start_;
        if (partial && r.error().is(net::kEOF)) return Fail(std::string(net::kUnexpectedEOF));
        return std::unexpected(r.error());
      }
    }
  }
  const uint8_t* head = buf_.data() + start_;
  if (std::memcmp(head, kMagic.data(), 4) != 0) {
    return Failf("initial bytes are not magic: {:02x}{:02x}{:02x}{:02x}", head[0], head[1], head[2], head[3]);
  }
  const uint32_t len = uint32_t(head[4]) | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 | uint32_t(head[7]) << 24;
  TRY(c_.CheckLength(len));
  const size_t total = kHeaderSize + len;
  if (end_ - start_ < total) {
    c_.Connection()->SetReadDeadline(net::Clock::now() + c_.PayloadDeadline());
    while (end_ - start_ < total) {
      if (auto r = fill(total); !r) {
        Error err = r.error().is(net::kEOF) ? Error(std::string(net::kUnexpectedEOF)) : r.error();
        LOG_DEBUG("consecutive read error: {}", err.text());
        return std::unexpected(err);
      }
    }
  }
  std::span<const uint8_t> payload(buf_.data() + start_ + kHeaderSize, len);
  start_ += total;
  return payload;
}

}  // namespace zorv::comm
