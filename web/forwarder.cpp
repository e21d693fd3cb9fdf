/*
 * Carries many local TCP streams over two encrypted relay connections, telling them apart by id.
 * Two reader tasks decrypt frames and hand them one at a time, under readerMu_, to the stream
 * concerned; a third task sweeps out old bookkeeping. An id is in active_ while its stream runs,
 * in pending_ while data has arrived without its OPEN, and in closed_ for a while after its end so
 * that stragglers are ignored. mu_ guards these maps and the server address. The sender side dials
 * the local server on OPEN, the receiver side starts streams from accepted connections.
 */
#include "web/forwarder.hpp"

#include <cstring>

#include "base/log.hpp"
#include "crypt/crypt.hpp"
#include "crypt/random.hpp"
#include "web/forwarder_conn.hpp"

namespace zorv::web {

namespace {

using Clock = std::chrono::steady_clock;

// Lowest byte first: 0x0102 in 4 bytes is 02 01 00 00. getLE reverses it by starting from the last
// byte.
void putLE(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t getLE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Such a frame is sent unencrypted, so it has to be recognised before decryption is tried.
bool isKeepAlive(const std::vector<uint8_t>& frame) { return frame.size() == 1 && frame[0] == 0x01; }

}  // namespace

uint64_t ForwarderConnID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  uint8_t r[4];
  crypt::FillRandom(r, "can't get random connection id");
  // The shift keeps the low 32 bits of the nanosecond clock above 32 random bits. That clock part
  // wraps about every 4.3 s, so ids are not ordered by time.
  return (static_cast<uint64_t>(ns.count()) << 32) | getLE(r, 4);
}

// Layout: id in bytes 0 to 7, type in byte 8, bytes 9 to 11 left zero, payload length in bytes 12
// to 15, and the payload after the header.
std::vector<uint8_t> EncodeForwardMessage(uint64_t id, ForwardType type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> m(kForwardHeaderSize + payload.size());
  putLE(m.data(), id, 8);
  m[8] = static_cast<uint8_t>(type);
  putLE(m.data() + 12, payload.size(), 4);
  if (!payload.empty()) std::memcpy(m.data() + kForwardHeaderSize, payload.data(), payload.size());
  return m;
}

TCPForwarder::TCPForwarder(std::array<comm::CommPtr, 2> conns, std::vector<uint8_t> key, bool isSender,
                           std::string localServerAddr, ForwarderTimings timings)
    : conns_(std::move(conns)),
      key_(std::move(key)),
      isSender_(isSender),
      timings_(timings),
      stop_(Context::WithCancel(Context::Background())),
      localServerAddr_(std::move(localServerAddr)),
      tasks_(std::make_unique<TaskGroup>()) {}

TCPForwarder::~TCPForwarder() { Stop(); }

void TCPForwarder::Start() {
  // A repeated Start does nothing, so there are never two readers on one relay connection.
  if (started_.exchange(true)) return;
  LOG_INFO("Starting TCP forwarder (sender={})", isSender_);
  tasks_->Spawn([this] { cleanupLoop(); });
  for (size_t i = 0; i < 2; ++i) tasks_->Spawn([this, i] { receiveTask(i); });
}

// Empties active_ and returns the streams, so callers can close them after mu_ is released;
// unregister takes the same lock. The returned pointers keep the streams alive until then.
std::vector<std::shared_ptr<ForwardedConn>> TCPForwarder::takeAll() {
  std::vector<std::shared_ptr<ForwardedConn>> all;
  std::lock_guard g(mu_);
  for (auto& [id, fc] : active_) all.push_back(fc);
  active_.clear();
  return all;
}

void TCPForwarder::Stop() {
  if (stopped_.exchange(true)) return;
  LOG_INFO("Stopping TCP forwarder");
  // The order matters: cancelling wakes the cleanup loop and is passed to running dials, and
  // closing the relay connections ends the readers' blocking reads. Only then can JoinAll finish.
  stop_->Cancel();
  for (auto& fc : takeAll()) fc->Close();
  {
    std::lock_guard g(mu_);
    pending_.clear();
    closed_.clear();
  }
  for (auto& c : conns_) {
    if (c) c->Close();
  }
  tasks_->JoinAll();
}

Result<> TCPForwarder::ForwardConnection(net::Conn conn) {
  if (isSender_) return Fail("ForwardConnection only for receiver");
  uint64_t id = ForwarderConnID();
  LOG_INFO("Forwarding new connection {} ({} -> {})", id, conn->LocalAddr(), conn->RemoteAddr());
  auto fc = std::make_shared<ForwardedConn>(id, this);
  {
    std::lock_guard g(mu_);
    // Registered before OPEN goes out, because the peer's first data may arrive at once.
    // Unregistered, it would land in pending_, which nothing on the receiver side hands to a
    // stream.
    active_[id] = fc;
  }
  if (auto s = sendMessage(id, ForwardType::Open); !s) {
    LOG_ERROR("Conn {}: OPEN failed: {}", id, s.error());
    unregister(id, fc.get());
    (void)conn->Close();
    return FailWrap(s.error(), "OPEN conn={}", id);
  }
  fc->Run(std::move(conn));
  return Ok();
}

void TCPForwarder::UpdateLocalServerAddr(const std::string& addr) {
  LOG_INFO("TCP forwarder: updating local server address to {}", addr);
  // Streams to the old server are ended, not moved. The new address is set under mu_, where
  // handleOpen copies it for its dial.
  for (auto& fc : takeAll()) fc->Close();
  {
    std::lock_guard g(mu_);
    pending_.clear();
    closed_.clear();
    localServerAddr_ = addr;
  }
  LOG_INFO("TCP forwarder: all connections closed, address updated to {}", addr);
}

size_t TCPForwarder::ActiveCount() {
  std::lock_guard g(mu_);
  return active_.size();
}

size_t TCPForwarder::PendingCount() {
  std::lock_guard g(mu_);
  return pending_.size();
}

bool TCPForwarder::IsClosed(uint64_t id) {
  std::lock_guard g(mu_);
  return closed_.contains(id);
}

// One of these runs for each relay connection. The lock is taken only after a frame has been read,
// so both can wait on the network while a single message is processed at a time.
void TCPForwarder::receiveTask(size_t idx) {
  auto& c = conns_[idx];
  for (;;) {
    auto frame = c->Read();
    if (stopped_ || readerEnded_) return;
    if (!frame) {
      if (!frame.error().contains(net::kClosed) && !frame.error().contains(net::kEOF)) {
        LOG_ERROR("Reader ch{} error: {}", idx, frame.error());
      }
      // Without this relay connection no stream can go on: end them all rather than leave the
      // local clients waiting for bytes that cannot come.
      readerEnded_ = true;
      std::lock_guard g(readerMu_);
      for (auto& fc : takeAll()) fc->Close();
      return;
    }
    if (isKeepAlive(*frame)) continue;
    std::lock_guard g(readerMu_);
    // Checked again because the other reader may have failed and closed the streams while this one
    // waited for the lock.
    if (readerEnded_ || stopped_) return;
    processMessage(*frame, idx);
  }
}

void TCPForwarder::processMessage(std::span<const uint8_t> data, size_t idx) {
  auto plain = crypt::Decrypt(data, key_);
  if (!plain) {
    // The stream id is inside what failed to open, so no stream can be named: drop it.
    LOG_ERROR("Reader {}: decrypt error (ignored): {}", idx, plain.error());
    return;
  }
  if (plain->size() < kForwardHeaderSize) {
    LOG_ERROR("Reader {}: message too short", idx);
    return;
  }
  const uint8_t* p = plain->data();
  uint64_t id = getLE(p, 8);
  uint8_t type = p[8];
  uint64_t len = getLE(p + 12, 4);
  // The size check above keeps this subtraction from wrapping. A message that claims more payload
  // than it holds is dropped, while surplus bytes after the payload are ignored.
  if (len > plain->size() - kForwardHeaderSize) return;
  std::span<const uint8_t> payload(p + kForwardHeaderSize, len);
  switch (type) {
    case static_cast<uint8_t>(ForwardType::Open):
      if (isSender_) handleOpen(id, idx);
      return;
    case static_cast<uint8_t>(ForwardType::Data):
      handleData(id, payload);
      return;
    case static_cast<uint8_t>(ForwardType::Close):
      handleClose(id, idx);
      return;
    default:
      // A type we do not know may have carried part of the stream: it cannot go on whole.
      abortStream(id, fmt::format("unknown message type {}", type));
  }
}

// Starts the sender's side of a stream. OPEN travels on a different relay connection than DATA and
// CLOSE, so either may arrive before it; data that did is taken from pending_ in arrival order.
void TCPForwarder::handleOpen(uint64_t id, size_t idx) {
  LOG_INFO("OPEN conn={} from reader={}", id, idx);
  auto fc = std::make_shared<ForwardedConn>(id, this);
  std::vector<std::vector<uint8_t>> chunks;
  std::string addr;
  {
    std::lock_guard g(mu_);
    // The peer already ended this stream (its CLOSE overtook the OPEN), or it is a repeat.
    if (closed_.contains(id) || active_.contains(id)) return;
    if (auto it = pending_.find(id); it != pending_.end()) {
      chunks = std::move(it->second.chunks);
      pending_.erase(it);
    }
    active_[id] = fc;
    addr = localServerAddr_;
  }
  // Queued ahead of anything later, since the reader handles nothing else meanwhile.
  fc->PushInitial(std::move(chunks));
  // The dial runs off the reader so that one slow server never holds up every stream.
  tasks_->Spawn([this, fc, addr] { dialStream(fc, addr); });
}

void TCPForwarder::dialStream(std::shared_ptr<ForwardedConn> fc, std::string addr) {
  // Bounded by the dial limit and ended early by Stop through stop_.
  auto conn = net::Dial(addr, timings_.dialLimit, stop_);
  if (!conn) {
    LOG_ERROR("OPEN conn={} dial error: {}", fc->id(), conn.error());
    fc->Close();
    return;
  }
  fc->Run(std::move(*conn));
}

void TCPForwarder::handleData(uint64_t id, std::span<const uint8_t> payload) {
  std::shared_ptr<ForwardedConn> fc;
  {
    std::lock_guard g(mu_);
    if (auto it = active_.find(id); it != active_.end()) {
      fc = it->second;
    } else if (closed_.contains(id)) {
      // Late data for an ended stream is dropped; buffering it would create a pending entry that
      // has no OPEN to come.
      return;
    } else {
      auto& pend = pending_[id];
      if (pend.chunks.size() >= kForwardMaxPending) {
        LOG_ERROR("DATA conn={}: buffer full, dropping packet", id);
      } else {
        pend.chunks.emplace_back(payload.begin(), payload.end());
        // Each chunk renews the deadline, so an entry expires only after pendingTTL without new
        // data.
        pend.expires = Clock::now() + timings_.pendingTTL;
        return;
      }
    }
  }
  if (!fc) {
    // Going on without the dropped chunk would hand the server a stream with a hole in it.
    abortStream(id, "pending buffer full");
    return;
  }
  // Waits while the stream's queue is full; every other stream waits with it.
  fc->Push(std::vector<uint8_t>(payload.begin(), payload.end()));
}

void TCPForwarder::handleClose(uint64_t id, size_t idx) {
  if (!isSender_) LOG_INFO("CLOSE conn={} from reader={}", id, idx);
  std::shared_ptr<ForwardedConn> fc;
  {
    std::lock_guard g(mu_);
    // Recorded even for an unknown id, so that an OPEN arriving after its CLOSE starts nothing.
    closed_[id] = Clock::now();
    pending_.erase(id);
    if (auto it = active_.find(id); it != active_.end()) fc = it->second;
  }
  // Everything the peer sent came before this CLOSE on the same relay connection: write it out.
  if (fc) fc->EndAfterDrain();
}

void TCPForwarder::abortStream(uint64_t id, const std::string& why) {
  LOG_ERROR("conn={}: closing stream: {}", id, why);
  std::shared_ptr<ForwardedConn> fc;
  {
    std::lock_guard g(mu_);
    pending_.erase(id);
    if (auto it = active_.find(id); it != active_.end()) fc = it->second;
  }
  if (fc) {
    fc->Close();
    return;
  }
  // With no stream object to close, the id is blocked here and the peer is told with a CLOSE of
  // its own.
  markClosed(id);
  sendCloseLater(id);
}

Result<> TCPForwarder::sendMessage(uint64_t id, ForwardType type, std::span<const uint8_t> payload) {
  auto sealed = TRY(crypt::Encrypt(EncodeForwardMessage(id, type, payload), key_));
  // OPEN uses connection 0, everything else connection 1. DATA and CLOSE must share one
  // connection, since handleClose relies on the data having arrived first.
  auto& c = conns_[type == ForwardType::Open ? 0 : 1];
  TRY(c->Write(sealed));
  return Ok();
}

// Sent from a task of its own because the callers are the readers and the cleanup loop, which a
// slow write would hold up. A failed send is ignored.
void TCPForwarder::sendCloseLater(uint64_t id) {
  if (stopped_) return;
  tasks_->Spawn([this, id] { (void)sendMessage(id, ForwardType::Close); });
}

void TCPForwarder::markClosed(uint64_t id) {
  std::lock_guard g(mu_);
  closed_[id] = Clock::now();
  pending_.erase(id);
}

void TCPForwarder::unregister(uint64_t id, const ForwardedConn* fc) {
  std::lock_guard g(mu_);
  // The pointer is compared so that a stream ending late cannot remove a different one registered
  // under the same id.
  if (auto it = active_.find(id); it != active_.end() && it->second.get() == fc) active_.erase(it);
}

void TCPForwarder::expirePending() {
  std::vector<std::pair<uint64_t, size_t>> expired;
  auto now = Clock::now();
  {
    std::lock_guard g(mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (closed_.contains(it->first)) {
        it = pending_.erase(it);
      } else if (it->second.expires <= now) {
        expired.emplace_back(it->first, it->second.chunks.size());
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Done after the lock is released, since markClosed takes mu_ itself. Marking the id closed
  // makes a very late OPEN count for nothing instead of starting a stream whose first bytes are
  // lost.
  for (auto [id, n] : expired) {
    if (n > 0) LOG_ERROR("Pending conn {}: timeout, cleaning up ({} chunks lost)", id, n);
    markClosed(id);
    sendCloseLater(id);
  }
}

void TCPForwarder::cleanupLoop() {
  // Never sleeps longer than the time to live: with a cleanup interval of 10 s and a limit of 3 s
  // it wakes every 3 s, so an entry outlives its deadline by about one tick at most.
  auto tick = std::min(timings_.pendingCleanup, timings_.pendingTTL);
  auto nextClosed = Clock::now() + timings_.closedCleanup;
  while (!stop_->WaitFor(tick)) {
    expirePending();
    // The closed ids are swept on their own, possibly slower, schedule. One is forgotten only at
    // the first sweep after closedTTL has passed.
    if (Clock::now() < nextClosed) continue;
    nextClosed = Clock::now() + timings_.closedCleanup;
    std::lock_guard g(mu_);
    auto limit = Clock::now() - timings_.closedTTL;
    std::erase_if(closed_, [&](auto& kv) { return kv.second < limit; });
  }
}

}  // namespace zorv::web
