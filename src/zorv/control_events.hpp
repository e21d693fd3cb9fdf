// What a receiver's session thread waits for: the next frame of the control connection, read on a
// thread of its own, or a data worker's word that the file it asked for has landed. With the
// second, the receiver asks for the next file at once instead of waiting for the sender's answer
// to "close-sender", a round trip that carries nothing the next file needs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "base/error.hpp"
#include "zorv/wire.hpp"

namespace zorv {

class ControlEvents {
 public:
  struct Event {
    std::optional<Result<Bytes>> frame;  // a control frame, or the read error that ends them
    uint64_t landed = 0;                 // else: the request whose file has landed
  };

  // Waits while many frames are queued, so a peer that floods the control connection is read no
  // faster than the session handles it. False once closed: the reader stops.
  bool PushFrame(Result<Bytes> frame) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || frames_ < kMaxQueuedFrames; });
    if (closed_) return false;
    ++frames_;
    q_.push_back(Event{std::move(frame), 0});
    cv_.notify_all();
    return true;
  }
  void PushLanded(uint64_t request) {
    std::lock_guard lock(mu_);
    q_.push_back(Event{std::nullopt, request});
    cv_.notify_all();
  }
  // The next event, waiting for one.
  Event Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !q_.empty(); });
    Event e = std::move(q_.front());
    q_.pop_front();
    if (e.frame) --frames_;
    cv_.notify_all();
    return e;
  }
  // The session is over: nothing more is taken, a waiting reader is let go.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  static constexpr size_t kMaxQueuedFrames = 16;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
  size_t frames_ = 0;
  bool closed_ = false;
};

}  // namespace zorv
