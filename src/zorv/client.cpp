#include "zorv/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>

#include "base/log.hpp"
#include "comm/comm.hpp"
#include "crypt/random.hpp"
#include "models/models.hpp"
#include "utils/hash.hpp"
#include "zorv/landing_hash.hpp"
#include "zorv/session_bar.hpp"
#include "zorv/session_util.hpp"
#include "zorv/throttle.hpp"
#include "zorv/wire.hpp"

namespace zorv {

namespace {

constexpr std::chrono::milliseconds kLastWordLimit{500};

}  // namespace

void Debug(bool on) { log::SetLevel(on ? "debug" : "warn"); }

Client::Client(const Options& options) : options_(options) {}

Client::~Client() {
  quietCancel_ = true;
  if (ctx_) ctx_->Cancel();
  if (ctx_ && cancelCallback_) ctx_->RemoveCallback(cancelCallback_);
  closeConns();  // nothing may stay blocked on a connection while the threads are joined
  current_.Close();
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(threadsMu_);
    threads.swap(threads_);
  }
  threads.clear();
  fileWorkers_.Stop();
}

Result<ClientPtr> New(const Options& options) {
  ClientPtr c(new Client(options));
  Options& o = c->options_;
  Debug(o.Debug);
  if (models::UseInternalDNS.load()) {
    o.RelayAddress = models::ResolveRelay(o.RelayAddress);
    o.RelayAddress6 = models::ResolveRelay(o.RelayAddress6);
  }
  if (o.Quiet) {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::fflush(stderr);
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
  }
  if (o.SharedSecret.size() < 6) return Fail("code is too short (must be at least 6 characters)");
  o.RoomName = RoomNameFor(o.SharedSecret);
  if (o.IsSender && o.ThrottleUpload.size() > 1) {
    auto rate = TRY(ParseUploadLimit(o.ThrottleUpload));
    if (rate && *rate > 0 && *rate <= 1'000'000'000) {
      c->limiter_ = std::make_unique<RateLimiter>(*rate);
      LOG_DEBUG("Throttling Upload to {}", FormatRate(c->limiter_->Limit()));
    } else if (rate) {
      // Beyond one byte per nanosecond, or below zero, the interval is no interval: no limit.
      LOG_DEBUG("Throttling Upload to {}", "+Inf");
    }
  }
  const std::string curve = o.Curve.empty() ? "p256" : o.Curve;
  if (!o.IsSender) {
    c->pake_ = TRY(LanPake::Make(PakePassword(o.SharedSecret), 0, curve));
  } else {
    // The sender's own curve is first needed when a receiver arrives: a bad one is refused now.
    TRY(LanPake::Make(PakePassword(o.SharedSecret), 1, curve));
    if (!o.HashAlgorithm.empty() && !utils::IsHashAlgorithm(o.HashAlgorithm)) return Fail("unspecified algorithm");
  }
  c->ctx_ = Context::WithCancel(Context::Background());
  c->stopCtx_ = Context::WithCancel(Context::Background());
  std::weak_ptr<Client> weak = c;
  c->cancelCallback_ = c->ctx_->OnCancel([weak] {
    if (auto self = weak.lock()) self->onCancelled();
  });
  return c;
}

Result<ClientPtr> NewCtx(const Ctx& parent, const Options& options) {
  auto c = TRY(New(options));
  // Rebind the cancellation block to a child of parent; the old background one is dropped unused.
  c->ctx_->RemoveCallback(c->cancelCallback_);
  c->ctx_ = Context::WithCancel(parent ? parent : Context::Background());
  c->gui_ = true;
  std::weak_ptr<Client> weak = c;
  Ctx parentCtx = parent;
  c->cancelCallback_ = c->ctx_->OnCancel([weak, parentCtx] {
    if (auto self = weak.lock()) {
      if (parentCtx && parentCtx->Done()) LOG_TRACE("parent context canceled");
      self->onCancelled();
      LOG_TRACE("zorv NewCtx done");
    }
  });
  return c;
}

void Client::Cancel() {
  LOG_TRACE("zorv Cancel");
  ctx_->Cancel();
}

Result<> Client::ctxErr() const {
  if (auto e = ctx_->Err()) return std::unexpected(*e);
  return Ok();
}

void Client::onCancelled() {
  // A transfer that is given up (by the user, a fault, the parent) tells the peer before its
  // connections close; the closing wakes every read blocked on them.
  if (!quietCancel_.load()) {
    // A worker's fault is said to the peer as well, so both sides end with the same cause.
    if (auto f = faultError()) {
      sendErrorText(fmt::format("{}: {}", kRefusingFiles, f->text()));
    } else {
      SendError();
    }
  }
  closeConns();
  if (stopCtx_) spawn([this] { done(); });
}

void Client::done() {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stopCtx_->Cancel();
  LOG_TRACE("zorv done");
}

void Client::finish() {
  quietCancel_ = true;
  Cancel();
  joinFileWorkers();
  std::vector<std::jthread> threads;
  for (;;) {
    {
      std::lock_guard lock(threadsMu_);
      if (threads_.empty()) break;
      threads.swap(threads_);
    }
    threads.clear();  // joins; a finishing thread may still have spawned another
  }
  bar_.EndLine();
  console().EndStatusLine();
  current_.Close();
}

void Client::spawn(std::function<void()> fn) {
  std::lock_guard lock(threadsMu_);
  threads_.emplace_back([this, fn = std::move(fn)] { guarded(fn); });
}

void Client::guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    fault(e.what());
  } catch (...) {
    fault("unknown exception");
  }
}

void Client::fault(const std::string& what) {
  {
    std::lock_guard lock(faultMu_);
    if (!faultErr_) faultErr_ = Error(what);
  }
  bar_.EndLine();
  LOG_ERROR("panic: {}", what);
  Cancel();
}

std::optional<Error> Client::faultError() const {
  std::lock_guard lock(faultMu_);
  return faultErr_;
}

void Client::sendErrorText(const std::string& text) {
  Bytes key = Key();
  ConnPtr c = conn(0);
  if (key.empty() || !c) return;
  SessionMessage m;
  m.Type = "error";
  m.Message = text;
  auto payload = EncodeMessage(key, m);
  // The last word to a peer that may have stopped reading: a full socket must not hold up
  // whoever is giving up (Ctrl+C, a stalled transfer).
  if (payload) (void)c->SendWithin(*payload, kLastWordLimit);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void Client::SendError() { sendErrorText(std::string(kRefusingFiles)); }

Client::ConnPtr Client::conn(size_t slot) const {
  std::lock_guard lock(connMu_);
  return slot < conn_.size() ? conn_[slot] : nullptr;
}

void Client::setConn(size_t slot, ConnPtr c) {
  // One small file after another is a request and an answer per file; a short spin before each
  // wait keeps the wake-ups out of that round trip (only while the gaps stay that short).
  if (c && c->Connection()) c->Connection()->SetSpinWait(net::kSessionSpin);
  ConnPtr old;
  {
    std::lock_guard lock(connMu_);
    old = std::exchange(conn_[slot], c);
  }
  if (old && old != c) CloseComm(*old);
  // A connection that arrives after the cancellation must not keep anyone waiting.
  if (ctx_->Done() && c) CloseComm(*c);
}

void Client::closeConns() {
  std::array<ConnPtr, 16> all;
  {
    std::lock_guard lock(connMu_);
    all = conn_;
  }
  for (auto& c : all) {
    if (c) CloseComm(*c);
  }
}

Result<Bytes> Client::receiveSkippingPing(size_t slot) {
  ConnPtr c = conn(slot);
  if (!c) return Fail("no connection");
  for (;;) {
    auto frame = ReadFrame(*c);
    if (!frame) return frame;
    if (frame->size() == 1 && (*frame)[0] == 0x01) {
      LOG_TRACE("got ping");
      continue;
    }
    return frame;
  }
}

Result<> Client::sendMessage(size_t slot, const SessionMessage& m) {
  ConnPtr c = conn(slot);
  if (!c) return Fail("no connection");
  Bytes key;
  {
    std::lock_guard lock(pubMu_);
    key = key_;
  }
  if (slot == 0) {
    // Owed close messages go first, in the same write.
    if (const int owed = closesOwed_.exchange(0); owed > 0) return sendControl(owed, &m);
  }
  auto payload = TRY(EncodeMessage(key, m));
  return WriteFrame(*c, payload);
}

SessionMessage Client::closeMessage() const {
  SessionMessage close;
  close.Type = options_.IsSender ? "close-recipient" : "close-sender";
  return close;
}

void Client::sealClosesAhead(int count) {
  const Bytes key = Key();
  if (key.empty()) return;
  const SessionMessage close = closeMessage();
  for (;;) {
    {
      std::lock_guard lock(closesSealedMu_);
      if (closesSealed_.size() >= static_cast<size_t>(std::min(count, kMaxAnswersWaiting))) return;
    }
    auto sealed = EncodeMessage(key, close);
    if (!sealed) return;  // sealed when sent, which reports the fault
    std::lock_guard lock(closesSealedMu_);
    closesSealed_.push_back(std::move(*sealed));
  }
}

Result<> Client::sendControl(int closes, const SessionMessage* then) {
  ConnPtr c = conn(0);
  if (!c) return Fail("no connection");
  const Bytes key = Key();
  const SessionMessage close = closeMessage();
  std::vector<Bytes> frames;
  frames.reserve(static_cast<size_t>(closes) + 1);
  {
    std::lock_guard lock(closesSealedMu_);
    const auto take = std::min(closesSealed_.size(), static_cast<size_t>(closes));
    std::move(closesSealed_.end() - static_cast<std::ptrdiff_t>(take), closesSealed_.end(), std::back_inserter(frames));
    closesSealed_.resize(closesSealed_.size() - take);
  }
  // Each sealed on its own (a nonce of its own), though they say the same.
  for (auto i = static_cast<int>(frames.size()); i < closes; ++i) frames.push_back(TRY(EncodeMessage(key, close)));
  if (then) frames.push_back(TRY(EncodeMessage(key, *then)));
  std::vector<std::span<const uint8_t>> parts(frames.begin(), frames.end());
  return WriteFrames(*c, parts);
}

std::vector<FileInfo> Client::FilesToTransfer() const {
  std::lock_guard lock(pubMu_);
  return files_;
}

size_t Client::NumFilesToTransfer() const {
  std::lock_guard lock(pubMu_);
  return files_.size();
}

bool Client::AllFilesHashed() const {
  std::lock_guard lock(pubMu_);
  for (const auto& f : files_) {
    if (f.Hash.empty()) return false;
  }
  return true;
}

void Client::SetTempFile(size_t index, bool temp) {
  std::lock_guard lock(pubMu_);
  if (index < files_.size()) files_[index].TempFile = temp;
}

void Client::SetUnpackRule(std::function<bool(const FileInfo&)> rule) {
  std::lock_guard lock(pubMu_);
  unpackRule_ = std::move(rule);
}

std::string Client::RelayAddress() const {
  std::lock_guard lock(pubMu_);
  return options_.RelayAddress;
}

Bytes Client::Key() const {
  std::lock_guard lock(pubMu_);
  return key_;
}

Options Client::GetOptions() const {
  std::lock_guard lock(pubMu_);
  return options_;
}

}  // namespace zorv
