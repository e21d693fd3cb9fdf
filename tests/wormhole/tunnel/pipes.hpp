// Record pipes for the multiplexer tests: an in-memory pair and a length-prefixed socketpair.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "tunnel/tunnel.hpp"

namespace zorv::wormhole::tunnel::testing {

// One direction of an in-memory pipe.
struct MemQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<uint8_t>> q;
  // Set under mu and never cleared. It bars new writes, but records already in q can still be
  // taken.
  bool closed = false;
  void close() {
    { std::lock_guard lk(mu); closed = true; }
    // Wakes all waiters, since a reader blocked on an empty queue would otherwise never see the
    // close.
    cv.notify_all();
  }
};

class MemEnd : public RecordIO {
 public:
  MemEnd(std::shared_ptr<MemQueue> in, std::shared_ptr<MemQueue> out) : in_(std::move(in)), out_(std::move(out)) {}
  // Ordered to its end, like a TCP connection.
  bool EndFollowsData() const override { return true; }
  // Closing either end closes both directions, as a connection would.
  Result<> Close() override {
    in_->close();
    out_->close();
    return Ok();
  }
  Result<std::vector<uint8_t>> ReadRecord() override {
    std::unique_lock lk(in_->mu);
    in_->cv.wait(lk, [&] { return in_->closed || !in_->q.empty(); });
    // The wait ends on a record or a close, so an empty queue here means closed. Testing the queue
    // rather than the flag lets records written before the close drain first.
    if (in_->q.empty()) return Fail("EOF");
    auto r = std::move(in_->q.front());
    in_->q.pop_front();
    return r;
  }
  Result<> WriteRecord(std::span<const uint8_t> record) override {
    {
      std::lock_guard lk(out_->mu);
      if (out_->closed) return Fail("io: read/write on closed pipe");
      out_->q.emplace_back(record.begin(), record.end());
    }
    out_->cv.notify_all();
    return Ok();
  }
  // Without waiting: the next record, if one is queued.
  std::optional<std::vector<uint8_t>> TryRead() {
    // Takes the same lock as ReadRecord but skips the wait; nullopt covers both an empty open
    // queue and a closed, drained one.
    std::lock_guard lk(in_->mu);
    if (in_->q.empty()) return std::nullopt;
    auto r = std::move(in_->q.front());
    in_->q.pop_front();
    return r;
  }

 private:
  std::shared_ptr<MemQueue> in_, out_;
};

// The queues are crossed: what the first end writes to b, the second reads from b, and a carries
// the other way.
inline std::pair<std::shared_ptr<MemEnd>, std::shared_ptr<MemEnd>> MemPipe() {
  auto a = std::make_shared<MemQueue>(), b = std::make_shared<MemQueue>();
  return {std::make_shared<MemEnd>(a, b), std::make_shared<MemEnd>(b, a)};
}

// Records with a 4-byte big-endian length over one end of a socketpair.
class SocketEnd : public RecordIO {
 public:
  explicit SocketEnd(int fd) : fd_(fd) {}
  ~SocketEnd() override { ::close(fd_); }
  // Shuts down without closing, which wakes a read blocked in another thread while the descriptor
  // number stays reserved until the destructor.
  Result<> Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return Ok();
  }
  Result<std::vector<uint8_t>> ReadRecord() override {
    uint8_t h[4];
    if (!full(h, 4)) return Fail("EOF");
    // Most significant byte first: header 0, 0, 1, 2 gives 256 + 2 = 258 bytes to follow.
    const size_t n = (size_t(h[0]) << 24) | (size_t(h[1]) << 16) | (size_t(h[2]) << 8) | h[3];
    std::vector<uint8_t> r(n);
    if (!full(r.data(), n)) return Fail("unexpected EOF");
    return r;
  }
  Result<> WriteRecord(std::span<const uint8_t> record) override {
    const auto n = static_cast<uint32_t>(record.size());
    const uint8_t h[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    if (!put(h, 4) || !put(record.data(), record.size())) return Fail("write: broken pipe");
    return Ok();
  }

 private:
  // A stream socket may return fewer bytes than asked, so this loops until n are in. With n = 0,
  // an empty record, it succeeds without reading.
  bool full(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  bool put(const uint8_t* p, size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL makes a write to a gone peer return an error instead of raising SIGPIPE,
      // which would kill the test process.
      ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_;
};

inline std::pair<std::shared_ptr<SocketEnd>, std::shared_ptr<SocketEnd>> SocketPipe() {
  int fds[2];
  // On failure both pointers are null.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
  return {std::make_shared<SocketEnd>(fds[0]), std::make_shared<SocketEnd>(fds[1])};
}

}  // namespace zorv::wormhole::tunnel::testing
