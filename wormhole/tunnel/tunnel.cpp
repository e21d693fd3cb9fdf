// Sessions, streams and the listener. Every queue is a deque behind a lock with condition
// variables; the waits that the frames' order depends on are spelled out beside them.
#include "tunnel/tunnel.hpp"

#include <algorithm>
#include <cstring>

#include "tunnel/plainlog.hpp"

namespace zorv::wormhole::tunnel {
namespace {

constexpr size_t kControlQueue = 64;
constexpr size_t kDataQueue = 256;
constexpr size_t kAcceptQueue = 64;
// A stream of a peer that does not count what we read waits for its reader past this many chunks
// (holding up the whole session, as nothing else can stop that peer).
constexpr size_t kChunkQueue = 64;
// A peer that counts keeps a stream within its window; these bounds only catch one that does not.
constexpr size_t kCountedChunks = 4096;
constexpr size_t kCountedBytes = kStreamWindow + kMaxPayload;
// A count goes back once the reader has taken this much, so the writer rarely waits for one.
constexpr size_t kCountStep = kStreamWindow / 4;

std::unexpected<Error> closedError() { return Fail(std::string(net::kClosed)); }

int64_t nowNanos() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::vector<uint8_t> controlFrame(std::span<const uint8_t> body) { return Encode(FrameType::Close, 0, body); }

std::vector<uint8_t> keepAliveFrame() {
  static constexpr uint8_t k[] = {'k'};
  return controlFrame(k);
}

std::vector<uint8_t> byeFrame() {
  static constexpr uint8_t b[] = {'b'};
  return controlFrame(b);
}

std::vector<uint8_t> countFrame(uint64_t id, uint32_t n) {
  std::vector<uint8_t> body(13);
  body[0] = 'w';
  for (int i = 0; i < 8; ++i) body[1 + i] = static_cast<uint8_t>(id >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) body[9 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return controlFrame(body);
}

}  // namespace

std::vector<uint8_t> ByeRecord() { return byeFrame(); }

struct Session::WriteRequest {
  std::vector<uint8_t> data;
  bool done = false;
  Result<> result;
};

// ---- streams ----

TunnelConn::TunnelConn(uint64_t id, std::weak_ptr<Session> session) : id_(id), session_(std::move(session)) {}

Result<size_t> TunnelConn::Read(std::span<uint8_t> buf) {
  std::lock_guard rl(readMu_);
  if (readPos_ == readBuf_.size()) {
    std::unique_lock lk(mu_);
    // Chunks that arrived before the end are still delivered: the end only counts once the
    // queue is empty, so closing never drops the tail of a response.
    cv_.wait(lk, [&] { return eof_ || !chunks_.empty() || closed_.load(); });
    if (eof_ || chunks_.empty()) return Fail(std::string(net::kEOF));
    std::vector<uint8_t> chunk = std::move(chunks_.front());
    chunks_.pop_front();
    queuedBytes_ -= chunk.size();
    cv_.notify_all();
    if (chunk.empty()) {
      eof_ = true;
      return Fail(std::string(net::kEOF));
    }
    takenBytes_ += chunk.size();
    size_t taken = 0;
    if (takenBytes_ >= kCountStep) std::swap(taken, takenBytes_);
    readBuf_ = std::move(chunk);
    readPos_ = 0;
    lk.unlock();
    if (taken) {
      if (auto s = session_.lock()) s->taken(id_, taken);
    }
  }
  if (buf.empty()) return 0;
  const size_t n = std::min(buf.size(), readBuf_.size() - readPos_);
  std::memcpy(buf.data(), readBuf_.data() + readPos_, n);
  readPos_ += n;
  return n;
}

Result<size_t> TunnelConn::Write(std::span<const uint8_t> data) {
  if (closed_.load()) return closedError();
  auto s = session_.lock();
  if (!s) return closedError();
  TRY(s->sendData(this, data));
  return data.size();
}

Result<> TunnelConn::Close() {
  auto s = session_.lock();
  if (!end(s.get()) || !s) return Ok();
  s->forget(id_, this);
  s->sendClose(id_);
  return Ok();
}

bool TunnelConn::end(Session* s) {
  {
    std::lock_guard lk(mu_);
    if (closed_.exchange(true)) return false;
  }
  cv_.notify_all();
  // A Write of this stream waiting for room or its reply gives up now.
  if (s) s->wakeWriters();
  return true;
}

void TunnelConn::endRemote(Session* s) {
  if (end(s)) s->forget(id_, this);
}

bool TunnelConn::push(std::vector<uint8_t> chunk, bool peerCounts) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] {
    return closed_.load() || chunks_.size() < kChunkQueue ||
           (peerCounts && chunks_.size() < kCountedChunks && queuedBytes_ < kCountedBytes);
  });
  if (closed_.load()) return false;
  queuedBytes_ += chunk.size();
  chunks_.push_back(std::move(chunk));
  cv_.notify_all();
  return true;
}

// ---- listener ----

Result<Stream> TunnelListener::Accept() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || sessionStopped_ || !queue_.empty(); });
  if (closed_ || sessionStopped_) return closedError();
  Stream s = std::move(queue_.front());
  queue_.pop_front();
  return s;
}

Result<> TunnelListener::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  return Ok();
}

bool TunnelListener::offer(const Stream& s) {
  {
    std::lock_guard lk(mu_);
    if (sessionStopped_ || queue_.size() >= kAcceptQueue) return false;
    queue_.push_back(s);
  }
  cv_.notify_all();
  return true;
}

void TunnelListener::wake() {
  {
    std::lock_guard lk(mu_);
    sessionStopped_ = true;
  }
  cv_.notify_all();
}

// ---- session ----

SessionPtr NewSession(std::shared_ptr<RecordIO> rw, Liveness liveness) {
  SessionPtr s(new Session(std::move(rw), liveness));
  s->start();
  return s;
}

Session::Session(std::shared_ptr<RecordIO> rw, Liveness liveness)
    : rw_(std::move(rw)), liveness_(liveness), lastHeard_(nowNanos()) {}

void Session::start() {
  listener_ = std::make_shared<TunnelListener>(weak_from_this());
  // The first frame of each side says that it speaks session control.
  auto hello = std::make_shared<WriteRequest>();
  hello->data = keepAliveFrame();
  control_.push_back(std::move(hello));
  reader_ = std::thread([this] { readLoop(); });
  writer_ = std::thread([this] { writeLoop(); });
  watcher_ = std::thread([this] { watchLoop(); });
}

std::optional<Error> Session::EndCause() const {
  std::lock_guard lk(causeMu_);
  return endCause_;
}

Session::~Session() {
  stop();
  (void)rw_->Close();
  for (std::thread* t : {&reader_, &writer_, &watcher_}) {
    if (!t->joinable()) continue;
    // The tasks never take a reference of their own, so the last owner is never one of them.
    t->join();
  }
}

Result<> Session::Close() {
  sayBye();
  stop();
  auto r = rw_->Close();
  std::lock_guard lk(joinMu_);
  for (std::thread* t : {&reader_, &writer_, &watcher_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
  return r;
}

std::shared_ptr<TunnelListener> Session::Listen() {
  std::lock_guard lk(listenerMu_);
  return listener_;
}

uint64_t Session::OnStop(std::function<void()> fn) {
  {
    std::lock_guard lk(stopMu_);
    if (!stopRan_) {
      onStop_.emplace(nextStopId_, std::move(fn));
      return nextStopId_++;
    }
  }
  fn();
  return 0;
}

void Session::RemoveOnStop(uint64_t id) {
  std::lock_guard lk(stopMu_);
  onStop_.erase(id);
}

void Session::sayBye() {
  std::call_once(byeOnce_, [this] {
    auto bye = std::make_shared<WriteRequest>();
    bye->data = byeFrame();
    std::unique_lock lk(qMu_);
    if (stopped_.load()) return;
    // Data still queued would only go to streams that are ending; the bye must not wait for it.
    closing_ = true;
    for (auto& req : data_) {
      req->done = true;
      req->result = closedError();
    }
    data_.clear();
    control_.push_front(bye);
    workCv_.notify_one();
    roomCv_.notify_all();
    roomCv_.wait_for(lk, kByeWait, [&] { return bye->done || stopped_.load(); });
  });
}

void Session::stop() {
  std::call_once(closeOnce_, [this] {
    {
      std::lock_guard lk(qMu_);
      stopped_.store(true);
    }
    workCv_.notify_all();
    roomCv_.notify_all();
    watchCv_.notify_all();
    Listen()->wake();
    std::vector<Stream> all;
    {
      std::lock_guard lk(connsMu_);
      for (auto& [id, s] : conns_) all.push_back(s);
    }
    for (auto& s : all) s->endRemote(this);
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lk(stopMu_);
      stopRan_ = true;
      fns.swap(onStop_);
    }
    for (auto& [id, fn] : fns) fn();
  });
}

void Session::wakeWriters() {
  { std::lock_guard lk(qMu_); }
  roomCv_.notify_all();
}

Stream Session::lookup(uint64_t id) {
  std::lock_guard lk(connsMu_);
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second;
}

void Session::forget(uint64_t id, const TunnelConn* stream) {
  std::lock_guard lk(connsMu_);
  auto it = conns_.find(id);
  if (it != conns_.end() && it->second.get() == stream) conns_.erase(it);
}

void Session::readLoop() {
  for (;;) {
    auto rec = rw_->ReadRecord();
    if (!rec) {
      if (rec.error().contains(kIntegrityFailure) && !stopped_.load()) {
        PlainLogf("tunnel session: {}; the tunnel was closed", rec.error());
        std::lock_guard c(causeMu_);
        endCause_ = Error(fmt::format("tunnel: {}", rec.error().text()));
      } else if (peerCounts_.load() && !stopped_.load() && rw_->EndFollowsData()) {
        // A peer that speaks session control says bye when it closes; without one it was killed
        // or cut off. (A peer that never did may only end the pipe, which is its orderly close.)
        const bool eof = rec.error().text() == net::kEOF;
        std::lock_guard c(causeMu_);
        if (!endCause_) {
          endCause_ = Error(fmt::format("{} ({}) before the tunnel was closed; start the tunnel again", kPeerLost,
                                        eof ? "its end of the connection closed" : rec.error().text()));
        }
      }
      break;
    }
    lastHeard_.store(nowNanos());
    auto f = Decode(*rec);
    if (!f) {
      PlainLogf("tunnel session: decode error: {}", f.error());
      continue;
    }
    switch (f->type) {
      case FrameType::Open: handleOpen(f->id); break;
      case FrameType::Data: handleData(f->id, std::move(f->payload)); break;
      case FrameType::Close:
        if (f->id == 0) {
          if (handleControl(f->payload)) break;
          PlainLogf("tunnel session: the peer closed the tunnel");
          stop();
          return;
        } else {
          handleClose(f->id);
        }
        break;
    }
  }
  stop();
}

bool Session::handleControl(std::span<const uint8_t> body) {
  if (body.size() == 1 && body[0] == 'k') {
    peerCounts_.store(true);
    return true;
  }
  if (body.size() == 1 && body[0] == 'b') return false;
  if (body.size() != 13 || body[0] != 'w') return true;  // a later kind: not ours to judge
  uint64_t id = 0;
  for (int i = 1; i <= 8; ++i) id = (id << 8) | body[i];
  uint32_t n = 0;
  for (int i = 9; i <= 12; ++i) n = (n << 8) | body[i];
  Stream s = lookup(id);
  if (!s) return true;
  {
    std::lock_guard lk(qMu_);
    s->credit_ += n;
  }
  roomCv_.notify_all();
  return true;
}

void Session::taken(uint64_t id, size_t n) {
  if (!peerCounts_.load()) return;
  post(countFrame(id, static_cast<uint32_t>(n)));
}

void Session::post(std::vector<uint8_t> frame) {
  auto req = std::make_shared<WriteRequest>();
  req->data = std::move(frame);
  std::unique_lock lk(qMu_);
  roomCv_.wait(lk, [&] { return stopped_.load() || control_.size() < kControlQueue; });
  if (stopped_.load()) return;
  control_.push_back(std::move(req));
  workCv_.notify_one();
}

void Session::watchLoop() {
  std::unique_lock lk(qMu_);
  for (;;) {
    if (watchCv_.wait_for(lk, liveness_.keepAlive, [&] { return stopped_.load(); })) return;
    // Never waits: a full control queue is traffic enough.
    if (control_.size() < kControlQueue) {
      auto req = std::make_shared<WriteRequest>();
      req->data = keepAliveFrame();
      control_.push_back(std::move(req));
      workCv_.notify_one();
    }
    // Silence counts only from a peer that sends keep-alives, and not while our own read task is
    // held up by a slow stream (it reads nothing then).
    if (readerWaits_.load()) lastHeard_.store(nowNanos());
    const auto silent = std::chrono::nanoseconds(nowNanos() - lastHeard_.load());
    if (!peerCounts_.load() || silent < liveness_.silence) continue;
    lk.unlock();
    Error cause(fmt::format("{} (nothing heard for {} s); the connection to it was lost", kPeerSilent,
                            std::chrono::duration_cast<std::chrono::seconds>(silent).count()));
    PlainLogf("{}", cause);
    {
      std::lock_guard c(causeMu_);
      endCause_ = cause;
    }
    stop();
    (void)rw_->Close();
    return;
  }
}

void Session::handleOpen(uint64_t id) {
  if (id == 0) return;  // never a stream: the id of session control
  auto s = std::make_shared<TunnelConn>(id, weak_from_this());
  s->counted_ = peerCounts_.load();
  Stream replaced;
  {
    std::lock_guard lk(connsMu_);
    auto& slot = conns_[id];
    replaced = std::move(slot);
    slot = s;
  }
  // A reused id replaces the stream; the old one ends so that nobody waits on it for ever.
  if (replaced) replaced->end(this);
  if (Listen()->offer(s)) return;
  forget(id, s.get());
  s->end(this);
  sendClose(id);
}

void Session::handleData(uint64_t id, std::vector<uint8_t> payload) {
  Stream s = lookup(id);
  if (!s) return;
  readerWaits_.store(true);
  (void)s->push(std::move(payload), peerCounts_.load());
  readerWaits_.store(false);
  lastHeard_.store(nowNanos());
}

void Session::handleClose(uint64_t id) {
  if (Stream s = lookup(id)) s->endRemote(this);
}

void Session::writeLoop() {
  for (;;) {
    std::shared_ptr<WriteRequest> req;
    {
      std::unique_lock lk(qMu_);
      // Open and close frames go first, so they can overtake data that other streams queued.
      workCv_.wait(lk, [&] { return stopped_.load() || !control_.empty() || !data_.empty(); });
      if (!control_.empty()) {
        req = std::move(control_.front());
        control_.pop_front();
      } else if (stopped_.load()) {
        break;
      } else {
        req = std::move(data_.front());
        data_.pop_front();
      }
    }
    roomCv_.notify_all();
    // A failed write goes to its requester only; the pipe and the session stay open.
    auto r = rw_->WriteRecord(req->data);
    {
      std::lock_guard lk(qMu_);
      req->done = true;
      req->result = std::move(r);
    }
    roomCv_.notify_all();
  }
}

Result<> Session::send(bool control, std::vector<uint8_t> frame, const TunnelConn* stream) {
  auto req = std::make_shared<WriteRequest>();
  req->data = std::move(frame);
  auto& q = control ? control_ : data_;
  const size_t cap = control ? kControlQueue : kDataQueue;
  auto gone = [&] { return stopped_.load() || (!control && closing_) || (stream && stream->closed_.load()); };
  std::unique_lock lk(qMu_);
  roomCv_.wait(lk, [&] { return gone() || q.size() < cap; });
  if (gone()) return closedError();
  q.push_back(req);
  workCv_.notify_one();
  roomCv_.wait(lk, [&] { return req->done || gone(); });
  if (req->done) return req->result;
  return closedError();
}

Result<> Session::sendData(TunnelConn* stream, std::span<const uint8_t> data) {
  {
    // A stream whose reader is slow waits here, alone, instead of filling the shared queue.
    const auto need = static_cast<int64_t>(std::min(data.size(), kStreamWindow));
    std::unique_lock lk(qMu_);
    roomCv_.wait(lk, [&] {
      return stopped_.load() || closing_ || stream->closed_.load() || !stream->counted_ || stream->credit_ >= need;
    });
    if (stopped_.load() || closing_ || stream->closed_.load()) return closedError();
    if (stream->counted_) stream->credit_ -= static_cast<int64_t>(data.size());
  }
  return send(false, Encode(FrameType::Data, stream->id_, data), stream);
}

void Session::sendClose(uint64_t id) { (void)send(true, Encode(FrameType::Close, id, {}), nullptr); }

Result<Stream> Session::Dial(const Ctx&, std::string_view address) {
  if (stopped_.load()) return closedError();
  const uint64_t id = ++nextID_;
  auto s = std::make_shared<TunnelConn>(id, weak_from_this());
  s->counted_ = peerCounts_.load();
  {
    std::lock_guard lk(connsMu_);
    conns_[id] = s;
  }
  auto payload = std::span(reinterpret_cast<const uint8_t*>(address.data()), address.size());
  auto r = send(true, Encode(FrameType::Open, id, payload), nullptr);
  if (!r) {
    forget(id, s.get());
    s->end(this);
    return FailWrap(r.error(), "tunnel dial");
  }
  return s;
}

}  // namespace zorv::wormhole::tunnel
