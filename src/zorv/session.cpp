// The session loop over the control connection: key exchange, data connections, external
// addresses, dispatch of control messages and the end of a session.
#include <openssl/err.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "comm/comm.hpp"
#include "comm/frame_reader.hpp"
#include "crypt/crypt.hpp"
#include "net/net.hpp"
#include "utils/filenames.hpp"
#include "utils/zip.hpp"
#include "zorv/client.hpp"
#include "zorv/landing_hash.hpp"
#include "zorv/session_outcome.hpp"
#include "zorv/session_bar.hpp"
#include "zorv/session_util.hpp"
#include "zorv/wire.hpp"

namespace zorv {
namespace {

// The sender's answer to our address-exchange request, arriving after we stopped waiting for it:
// plain JSON of kind "pake2", never a session message (those are compressed).
bool lateExchangeAnswer(const Bytes& frame) {
  if (frame.empty() || frame[0] != '{') return false;
  auto j = nlohmann::json::parse(frame.begin(), frame.end(), nullptr, false);
  if (!j.is_object()) return false;
  auto kind = j.find("Kind");
  return kind != j.end() && kind->is_string() && *kind == "pake2";
}

// What a read or write says when the connection itself went away, as opposed to anything the peer
// said or this side found wrong.
bool connectionLost(const Error& e) {
  if (e.contains("peer error: ")) return false;
  return e.text() == kEOF || e.text() == kUnexpectedEOF || e.contains("connection.Write failed: ") ||
         e.contains("broken pipe") || e.contains("connection reset by peer");
}

}  // namespace

Result<> Client::transfer() {
  startDataDials();
  if (options_.IsSender) spawn([this] { watchSendQueues(); });
  if (!options_.IsSender && !step1_.load()) {
    SessionMessage m;
    m.Type = "pake";
    m.Bytes = pake_->Message();
    std::string curve = options_.Curve.empty() ? "p256" : options_.Curve;
    m.Bytes2.assign(curve.begin(), curve.end());
    TRY(sendMessage(0, m));
  }
  Result<> result = Ok();
  if (!options_.IsSender) {
    // The control connection is read on a thread of its own, which handles each frame itself;
    // the data worker that lands a file asks for the next one (see landedOnWorker). This thread
    // waits for the step that ends the session.
    outcome_ = std::make_shared<SessionOutcome>();
    spawn([this, outcome = outcome_] {
      for (;;) {
        std::optional<Result<>> end;
        if (auto e = ctx_->Err()) {
          LOG_TRACE("transfer: {}", *e);
          end = std::unexpected(*e);
        }
        auto frame = end ? Result<Bytes>(Fail("no frame")) : receiveSkippingPing(0);
        // Opened before the turn is taken, so that a data worker waiting for it waits less. The
        // key changes only in a step of this thread (the key exchange).
        Bytes key;
        std::optional<Result<SessionMessage>> decoded;
        if (frame && !(Key().empty() && lateExchangeAnswer(*frame))) {
          key = Key();
          decoded = DecodeMessage(key, *frame);
        }
        std::lock_guard turn(sessionMu_);
        if (outcome->Over()) return;
        if (!end) end = handleFrame(std::move(frame), decoded ? &key : nullptr, decoded ? &*decoded : nullptr);
        if (end) {
          outcome->Finish(std::move(*end));
          return;
        }
      }
    });
    result = outcome_->Wait();
  } else {
    for (;;) {
      if (auto e = ctx_->Err()) {
        LOG_TRACE("transfer: {}", *e);
        result = std::unexpected(*e);
        break;
      }
      // Nothing to handle yet: the next small file is read and sealed meanwhile, and the answers
      // that are owed.
      if (auto c = conn(0); c && !c->Frames().Ready()) {
        senderPrepareNext();
        if (receiverAsksAhead_) sealClosesAhead(closesOwed_.load());
      }
      auto end = handleFrame(receiveSkippingPing(0));
      if (!end && closesOwed_.load() > 0) {
        // The chunk of a request that came along is out: the answer to "close-sender" goes now,
        // unless a further frame is already here to be handled first, or the receiver does not
        // wait for it.
        auto c = conn(0);
        if ((!c || !c->Frames().Ready()) && !answersMayWait()) {
          if (auto r = flushCloseOwed(); !r) end = std::unexpected(r.error());
        }
      }
      if (end) {
        result = std::move(*end);
        break;
      }
    }
  }
  std::lock_guard turn(sessionMu_);
  return endOfSession(std::move(result));
}

Result<> Client::endOfSession(Result<> result) {
  joinFileWorkers();
  discardPrepared();
  if (ctx_->Done() && successful_.load()) {
    successful_ = false;
    LOG_TRACE("SuccessfulTransfer: {}", false);
  }
  if (successful_.load()) {
    if (!result) LOG_DEBUG("purging error: {}", result.error());
    result = Ok();
  }
  if (successful_.load()) {
    std::vector<FileInfo> files = FilesToTransfer();
    std::function<bool(const FileInfo&)> rule;
    {
      std::lock_guard lock(pubMu_);
      rule = unpackRule_;
    }
    for (const auto& f : files) {
      if (!(rule && !options_.IsSender ? rule(f) : f.TempFile)) continue;
      if (options_.IsSender) {
        console().Output(fmt::format("Removing {}\n", f.Name));
        ::unlink(f.Name.c_str());
        continue;
      }
      std::string path = localPath(f);
      auto r = utils::UnzipDirectory(
          ".", path,
          [this](const std::string& prompt) { return std::string(console().Confirm(prompt, false) ? "y" : "n"); },
          [this](std::string_view text) { console().Status(text); });
      if (!r) {
        successful_ = false;
        LOG_ERROR("failed to unzip received archive {}: {}", path, r.error());
        result = FailWrap(r.error(), "failed to unzip received archive {}", path);
        break;
      }
      if (::unlink(path.c_str()) != 0) LOG_WARN("error removing {}: {}", path, std::strerror(errno));
    }
  }
  if (!options_.IsSender && options_.Stdout) {
    std::vector<FileInfo> files = FilesToTransfer();
    int idx = currentNum_.load();
    if (!files.empty() && idx >= 0 && idx < static_cast<int>(files.size())) {
      current_.Close();
      std::string path = localPath(files[idx]);
      // Only what this transfer wrote goes: a file that was already here stays.
      if (pathsWritten_.count(path) && ::unlink(path.c_str()) != 0) {
        LOG_WARN("error removing {}: {}", path, std::strerror(errno));
      }
      console().Status("\n");
    }
  }
  if (result) return result;
  bar_.EndLine();
  // A worker's fault cancels the session; the cancellation is only its consequence.
  // What the peer said wins over our own faults that its leaving caused (a write to a closed pipe).
  Error e = result.error().contains("peer error: ") ? result.error() : faultError().value_or(result.error());
  // A relay that said it is busy is not a wrong code phrase, nor a failed key exchange: the data
  // connections it refused are what the user hears about.
  if (e.contains("pake not successful") && e.contains(kRelayBusy)) {
    for (const Error* c = &e; c; c = c->cause()) {
      if (c->text().starts_with("connect to port ")) {
        e = Error(c->text(), e);
        break;
      }
    }
  } else if (e.contains("pake not successful")) {
    LOG_DEBUG("pake error: {}", e);
    e = Error("password mismatch");
  }
  if (e.contains("unexpected end of JSON input")) e = Error("room (secure channel) not ready, maybe peer disconnected");
  // The receiver has a key but the sender never answered with one that matches: its messages do
  // not open, or it left without a word. Both come from different code phrases.
  if (!options_.IsSender && !step1_.load() && !Key().empty() && !faultError() && !e.contains("password mismatch") &&
      !e.contains(kRelayBusy) && !ctx_->Done()) {
    LOG_DEBUG("key exchange: {}", e);
    e = Error(std::string(kKeyExchangeFailed));
  }
  // The connection ended under the session (the relay stopped, the other side's process went
  // away): the socket's own words ("EOF", "broken pipe") tell the user nothing. The cause stays
  // behind the text for callers that test for it.
  if (connectionLost(e)) e = Error(std::string(kConnectionLost), e);
  // A failure of this side's own (a full disk, a folder it cannot write) tells the peer why; the
  // text still holds the "refusing files" peers look for. A cancel or the peer's own word ends
  // with the bare refusal, as before.
  if (!ctx_->Done() && !e.contains("peer error: ") && e.text() != "refused files") {
    sendErrorText(fmt::format("{}: {}", kRefusingFiles, e.text()));
  } else {
    SendError();
  }
  return std::unexpected(e);
}

Result<bool> Client::processMessage(const Bytes& frame) {
  Bytes key = Key();
  return processMessage(key, DecodeMessage(key, frame));
}

Result<bool> Client::processMessage(const Bytes& key, const Result<SessionMessage>& decoded) {
  if (!decoded) return FailWrap(decoded.error(), "problem with decoding");
  const SessionMessage& m = *decoded;
  if (m.Type != "pake" && key.empty()) return Fail("unencrypted communication rejected");
  // Sender: whether this message came along with the last "close-sender", before our answer.
  const bool cameAlong = std::exchange(closeAlong_, false);
  Result<bool> handled = false;
  if (m.Type == "pake") {
    if (!key.empty()) return Fail("unexpected key exchange message");
    Result<> r = Ok();
    try {
      r = processPake(m);
    } catch (const std::exception& e) {
      // A fault inside the key exchange cancels the session instead of ending the process.
      fault(e.what());
      r = Fail(e.what());
    }
    if (!r) handled = FailWrap(r.error(), "pake not successful");
  } else if (m.Type == "externalip") {
    handled = processExternalIP(m);
  } else if (m.Type == "error") {
    LOG_TRACE("peer interrupts: {}", m.Message);
    quietCancel_ = true;
    Cancel();
    console().Output("\r");
    return Failf("peer error: {}", m.Message);
  } else if (m.Type == "finished") {
    SessionMessage fin;
    fin.Type = "finished";
    auto r = sendMessage(0, fin);
    successful_ = true;
    if (!r) return std::unexpected(r.error());
    return true;
  } else if (m.Type == "fileinfo") {
    if (options_.IsSender) return Fail("unexpected file list from the sender's side");
    handled = processMessageFileInfo(m);
  } else if (m.Type == "recipientready") {
    if (!options_.IsSender) return Fail("unexpected file request on the receiving side");
    // A receiver that asked for this file without waiting for our answer to its "close-sender"
    // needs no answer in time: they go out together, a few dozen at once.
    if (cameAlong) receiverAsksAhead_ = true;
    handled = processRecipientReady(m);
  } else if (m.Type == "close-sender") {
    if (options_.IsSender) {
      bar_.FinishFile();
      step3_ = false;
      step4_ = false;
      // A receiver that asks for the next file in the same write gets its chunk first; the
      // answer follows it (see transfer).
      ++closesOwed_;
      auto c = conn(0);
      closeAlong_ = c && c->Frames().Ready();
      if (!closeAlong_ && !answersMayWait()) {
        if (auto r = flushCloseOwed(); !r) handled = std::unexpected(r.error());
      }
    }
  } else if (m.Type == "close-recipient") {
    // The answer to a "close-sender" whose file the receiver has already moved on from.
    if (!options_.IsSender && closeRecipientsOwed_ > 0) {
      --closeRecipientsOwed_;
    } else if (!options_.IsSender) {
      step3_ = false;
      step4_ = false;
    }
  }
  if (!handled) {
    LOG_DEBUG("got error from processing message: {}", handled.error());
    return handled;
  }
  if (*handled) return true;
  TRY(updateState());
  return false;
}

std::optional<Result<>> Client::handleFrame(Result<Bytes> frame, const Bytes* key,
                                            const Result<SessionMessage>* decoded) {
  if (!frame) {
    if (auto e = ctx_->Err()) return std::unexpected(*e);
    if (step1_.load()) return std::unexpected(frame.error());
    return Fail("could not secure channel");
  }
  if (!options_.IsSender && Key().empty() && lateExchangeAnswer(*frame)) {
    LOG_DEBUG("late answer to the address exchange: skipped");
    return std::nullopt;
  }
  Result<bool> done = false;
  try {
    done = decoded ? processMessage(*key, *decoded) : processMessage(*frame);
  } catch (const std::exception& e) {
    // A malformed payload from the peer (a value of the wrong kind) ends the session cleanly.
    done = Failf("bad message from the peer: {}", e.what());
  }
  if (!done) {
    LOG_DEBUG("data: {} bytes, err: {}", frame->size(), done.error());
    Error err = done.error();
    // An interrupt closed our connections under a message being sent: the interrupt is the cause.
    if (auto e = ctx_->Err(); e && err.contains(net::kClosed)) err = *e;
    return std::unexpected(err);
  }
  if (*done) return Ok();
  return std::nullopt;
}

void Client::landedOnWorker(uint64_t request) {
  auto outcome = outcome_;
  if (!outcome) return;
  std::lock_guard turn(sessionMu_);
  if (outcome->Over()) return;
  Result<> r = Ok();
  try {
    r = fileLanded(request);
  } catch (const std::exception& e) {
    r = Failf("bad message from the peer: {}", e.what());
  }
  if (!r) {
    LOG_DEBUG("got error from processing message: {}", r.error());
    outcome->Finish(std::move(r));
  }
}

Result<> Client::fileLanded(uint64_t request) {
  // The file is complete: the sender needs nothing more for it, so the next file is chosen now
  // and asked for in the same write as "close-sender"; the sender's "close-recipient" is taken
  // when it comes.
  closesOwed_ = 1;
  Result<> r = Ok();
  if (!options_.IsSender && step3_.load() && request == current_.Request()) {
    step3_ = false;
    step4_ = false;
    ++closeRecipientsOwed_;
    deferTimes_ = true;
    r = updateState();
    deferTimes_ = false;
  }
  if (auto sent = flushCloseOwed(); !sent && r) r = sent;
  applyPendingTimes();
  // While that request is on its way, the next file is made ready, so that its request can go
  // the moment this one lands, with its "close-sender" already sealed.
  if (r) {
    prepareNext();
    sealClosesAhead(1);
  }
  return r;
}

Result<> Client::flushCloseOwed() {
  const int owed = closesOwed_.exchange(0);
  if (owed == 0) return Ok();
  return sendControl(owed, nullptr);
}

bool Client::answersMayWait() const {
  return options_.IsSender && receiverAsksAhead_ && closesOwed_.load() < kMaxAnswersWaiting;
}

Result<> Client::updateState() {
  TRY(updateIfSenderChannelSecured());
  TRY(updateIfRecipientHasFileInfo());
  if (options_.IsSender && step3_.load() && !step4_.load()) TRY(senderStartFile());
  return Ok();
}

Result<> Client::processPake(const SessionMessage& m) {
  Bytes salt;
  if (options_.IsSender) {
    std::string curve(m.Bytes2.begin(), m.Bytes2.end());
    pake_ = TRY(LanPake::Make(PakePassword(options_.SharedSecret), 1, curve));
    TRY(pake_->Update(m.Bytes));
    salt.resize(8);
    // A random source that fails ends this session, not the process.
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
      char cause[256];
      ERR_error_string_n(ERR_get_error(), cause, sizeof cause);
      LOG_ERROR("can't generate random numbers: {}", cause);
      return Fail(cause);
    }
    SessionMessage reply;
    reply.Type = "pake";
    reply.Bytes = pake_->Message();
    reply.Bytes2 = salt;
    TRY(sendMessage(0, reply));
  } else {
    TRY(pake_->Update(m.Bytes));
    salt = m.Bytes2;
  }
  auto agreed = TRY(pake_->SessionKey());
  auto derived = TRY(crypt::New(agreed, std::span<const uint8_t>(salt)));
  {
    std::lock_guard lock(pubMu_);
    key_ = derived.key;
  }
  // The peer has proved the code phrase: session messages (a long file list) may be large now.
  if (auto c = conn(0)) c->SetMaxPayload(comm::kMaxPayload);
  auto dialed = awaitDataDials();
  if (!dialed) {
    if (gui_) {
      // The cancel tells the peer; with the cause noted first it hears why (a busy relay), not a
      // bare refusal that reads as if this side had said no.
      {
        std::lock_guard lock(faultMu_);
        if (!faultErr_) faultErr_ = dialed.error();
      }
      Cancel();
    }
    return dialed;
  }
  if (options_.IsSender) return Ok();
  SessionMessage ext;
  ext.Type = "externalip";
  ext.Message = externalIP_;
  ext.Bytes = m.Bytes;
  return sendMessage(0, ext);
}

// The data connections need only the relay's address, its ports and the room, all known when the
// session starts: they are dialed then, each with its own relay handshake, while the key exchange
// runs on the control connection. What the peer sees is unchanged: the same rooms, and no byte on a
// data connection before the key exists.
struct DataDials {
  std::mutex mu;
  std::condition_variable cv;
  size_t pending = 0;
  std::optional<Error> setup;  // the address or the port list did not allow any dial
  std::vector<std::optional<Error>> errors;
};

void Client::startDataDials() {
  if (dataDials_) return;
  auto dials = std::make_shared<DataDials>();
  dataDials_ = dials;
  Options o = GetOptions();
  std::string host;
  if (o.RelayAddress == "127.0.0.1") {
    host = o.RelayAddress;
  } else if (auto hp = net::SplitHostPort(o.RelayAddress); hp) {
    host = hp->first;
  } else {
    dials->setup = Wrap(hp.error(), "bad relay address {}", o.RelayAddress);
    return;
  }
  const size_t n = o.RelayPorts.size();
  if (n == 0 || n > kMaxDataConnections) {
    dials->setup = Error(fmt::format("cannot use {} data connections", n));
    return;
  }
  numData_ = n;
  dials->errors.resize(n);
  dials->pending = n;
  for (size_t i = 0; i < n; ++i) {
    std::string address = net::JoinHostPort(host, o.RelayPorts[i]);
    std::string room = fmt::format("{}-{}", o.RoomName, i);
    spawn([this, dials, i, address, room, port = o.RelayPorts[i], password = o.RelayPassword] {
      std::optional<Error> err;
      try {
        RelayLink partial;
        auto link = DialRelay(address, password, room, std::chrono::seconds(30), &partial);
        if (link) {
          link->comm->SetMaxPayload(comm::kMaxPayload);
          setConn(i + 1, link->comm);  // closed at once when the session is already over
        } else {
          if (partial.comm) CloseComm(*partial.comm);
          err = Wrap(link.error(), "connect to port {}", port);
        }
      } catch (const std::exception& e) {
        err = Error(e.what());
      }
      std::lock_guard lock(dials->mu);
      dials->errors[i] = std::move(err);
      --dials->pending;
      dials->cv.notify_all();
    });
  }
}

Result<> Client::awaitDataDials() {
  startDataDials();
  auto dials = dataDials_;
  if (dials->setup) return std::unexpected(*dials->setup);
  uint64_t wake = ctx_->OnCancel([dials] {
    std::lock_guard lock(dials->mu);
    dials->cv.notify_all();
  });
  {
    std::unique_lock lock(dials->mu);
    dials->cv.wait(lock, [&] { return dials->pending == 0 || ctx_->Done(); });
  }
  ctx_->RemoveCallback(wake);
  TRY(ctxErr());
  for (auto& e : dials->errors) {
    if (e) return std::unexpected(*e);
  }
  // The receiving workers read with the session key, which exists from here on.
  if (!options_.IsSender) {
    for (size_t i = 0; i < numData_; ++i) spawn([this, i] { receiveData(i); });
  }
  return Ok();
}

Result<bool> Client::processExternalIP(const SessionMessage& m) {
  if (options_.IsSender) {
    SessionMessage ext;
    ext.Type = "externalip";
    ext.Message = externalIP_;
    auto r = sendMessage(0, ext);
    if (!r) return std::unexpected(r.error());
  }
  if (externalIPConnected_.empty()) externalIPConnected_ = m.Message;
  step1_ = true;
  return false;
}

}  // namespace zorv
