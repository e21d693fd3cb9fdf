// Reads the frames of one connection through a buffer of its own, so a frame's header and payload
// (and often the start of the next frame) arrive with one receive call instead of three.
//
// Only for a connection that nothing else reads: bytes of the next frame wait in this reader's
// buffer, so a later Comm::Read or a raw read of the same socket would miss them. A receive never
// asks for more than the socket has: it returns whatever is there, so the reader never waits for
// bytes that the peer has no reason to send.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "comm/comm.hpp"

namespace zorv::comm {

class FrameReader {
 public:
  explicit FrameReader(Comm& c) : c_(c) {}
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The payload of the next frame, with Comm::Read's limits, deadlines and error texts. The span
  // points into this reader's buffer and is valid only until the next call. With startBy, a frame
  // that has not begun to arrive by then fails with the connection's timeout.
  Result<std::span<const uint8_t>> Next(std::optional<net::Clock::time_point> startBy = std::nullopt);
  // True when a whole frame is already in the buffer: Next returns it without receiving.
  bool Ready() const;

 private:
  // Receives at least one more byte into the buffer, growing it up to need bytes from start_.
  Result<> fill(size_t need);

  Comm& c_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;  // first byte not yet handed out
  size_t end_ = 0;    // end of the bytes received
};

}  // namespace zorv::comm
