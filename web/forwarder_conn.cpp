/*
 * Moves bytes both ways between one local TCP connection and the peer: a read loop sends local
 * data out as Data messages, and a write loop drains the bounded queue that Push fills. The loops
 * share the queue and the two end flags under mu_. A stream ends at once through Close, or in
 * order through EndAfterDrain, after which the writer empties the queue and calls Close itself.
 */
#include "web/forwarder_conn.hpp"

#include "base/log.hpp"
#include "web/forwarder.hpp"

namespace zorv::web {

namespace {

bool quietEnd(const Error& e) { return e.contains(net::kEOF) || e.contains(net::kClosed); }

}  // namespace

void ForwardedConn::Run(net::Conn local) {
  {
    std::lock_guard g(mu_);
    if (!closed_) {
      local_ = local;
      local = nullptr;
    }
  }
  if (local) {
    (void)local->Close();
    return;
  }
  // Each loop holds its own reference, so the stream stays alive until both have returned, even
  // after Close has unregistered it.
  auto self = shared_from_this();
  f_->tasks_->Spawn([self] { self->readLoop(); });
  f_->tasks_->Spawn([self] { self->writeLoop(); });
}

bool ForwardedConn::Push(std::vector<uint8_t> payload) {
  std::unique_lock g(mu_);
  // Blocks the calling thread while 100 payloads wait. One condition variable serves both pushers
  // and the writer, hence notify_all throughout.
  cv_.wait(g, [&] { return closed_ || queue_.size() < kForwardQueueLen; });
  if (closed_) return false;
  queue_.push_back(std::move(payload));
  cv_.notify_all();
  return true;
}

void ForwardedConn::PushInitial(std::vector<std::vector<uint8_t>> chunks) {
  std::lock_guard g(mu_);
  for (auto& c : chunks) queue_.push_back(std::move(c));
  cv_.notify_all();
}

void ForwardedConn::EndAfterDrain() {
  std::lock_guard g(mu_);
  ending_ = true;
  cv_.notify_all();
}

bool ForwardedConn::Closed() {
  std::lock_guard g(mu_);
  return closed_;
}

void ForwardedConn::Close() {
  net::Conn local;
  {
    std::lock_guard g(mu_);
    if (closed_) return;
    // Only the first caller gets past this flag. The socket and the forwarder are dealt with after
    // mu_ is released, so no forwarder call runs under the stream's lock.
    closed_ = true;
    local = local_;
    queue_.clear();
    cv_.notify_all();
  }
  if (local) (void)local->Close();
  f_->unregister(id_, this);
  f_->markClosed(id_);
  f_->sendCloseLater(id_);
}

void ForwardedConn::readLoop() {
  net::Conn local;
  {
    std::lock_guard g(mu_);
    local = local_;
  }
  std::vector<uint8_t> buf(kForwardMaxData);
  for (;;) {
    if (Closed() || f_->stopped_) break;
    auto n = local->Read(buf);
    if (!n) {
      if (!quietEnd(n.error())) {
        LOG_ERROR("Conn {} read error: {}", id_, n.error());
        break;
      }
      // The local side has said all it will: let what the peer already sent reach it, then end.
      // Our CLOSE goes after our last DATA on the same relay connection.
      if (n.error().contains(net::kEOF) && !Closed()) {
        f_->sendCloseLater(id_);
        EndAfterDrain();
        return;
      }
      break;
    }
    if (auto s = f_->sendMessage(id_, ForwardType::Data, std::span(buf.data(), *n)); !s) {
      LOG_ERROR("Conn {}: send error: {}", id_, s.error());
      break;
    }
  }
  Close();
}

void ForwardedConn::writeLoop() {
  net::Conn local;
  {
    std::lock_guard g(mu_);
    local = local_;
  }
  for (;;) {
    std::vector<uint8_t> payload;
    {
      std::unique_lock g(mu_);
      cv_.wait(g, [&] { return closed_ || !queue_.empty() || ending_; });
      if (closed_) return;
      // Chunks are taken before the end is considered, so ending_ alone never drops queued data.
      if (queue_.empty()) break;  // ending, and everything queued is written
      payload = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();
    }
    if (payload.empty()) continue;
    if (auto w = local->WriteAll(payload); !w) {
      if (!w.error().contains(net::kClosed)) LOG_ERROR("Conn {} write error: {}", id_, w.error());
      break;
    }
  }
  Close();
}

}  // namespace zorv::web
