#include "rendezvous.hpp"

#include <algorithm>

#include "crypt/random.hpp"
#include "crypto.hpp"

namespace zorv::wormhole::magic::rendezvous {

using nlohmann::json;

std::string ToString(ClientState s) {
  switch (s) {
    case ClientState::Pending: return "Pending";
    case ClientState::Open: return "Open";
    case ClientState::Error: return "Error";
  }
  return fmt::format("Unknown client state: {}", static_cast<int32_t>(s));
}

std::string RandHex(size_t n) {
  Bytes b(n);
  crypt::FillRandom(b, "can't get random id");
  return ToHex(b);
}

Result<std::optional<MailboxEvent>> EventChannel::Receive(const Ctx& ctx) {
  CtxWake wake(ctx, sig_);
  std::unique_lock lock(sig_->mu);
  sig_->cv.wait(lock, [&] { return !events_.empty() || closed_ || Ended(ctx); });
  if (!events_.empty()) {
    MailboxEvent ev = std::move(events_.front());
    events_.pop_front();
    return ev;
  }
  if (closed_) return std::optional<MailboxEvent>();
  return std::unexpected(EndedError(ctx));
}

void EventChannel::Push(MailboxEvent ev) {
  {
    std::lock_guard g(sig_->mu);
    events_.push_back(std::move(ev));
  }
  sig_->cv.notify_all();
}

void EventChannel::Close() {
  {
    std::lock_guard g(sig_->mu);
    closed_ = true;
  }
  sig_->cv.notify_all();
}

Client::Client(std::string url, std::string sideID, std::string appID)
    : url_(std::move(url)), appID_(std::move(appID)), sideID_(std::move(sideID)) {}

Client::~Client() {
  // A client dropped without Close still frees what it holds on the server.
  bool open;
  {
    std::lock_guard g(sendCmdMu_);
    open = ws_ != nullptr;
  }
  if (open) (void)Close("errory");
  stopFeeder();
  std::lock_guard g(sendCmdMu_);
  // Joins the I/O thread, so no callback runs into this object afterwards.
  ws_.reset();
}

std::string Client::Nameplate() const {
  std::lock_guard g(sig_->mu);
  return nameplate_;
}

Client::Command Client::NewCommand(std::string_view type) {
  Command c;
  c["type"] = type;
  c["id"] = "";
  return c;
}

void Client::onMessage(std::string text) {
  std::lock_guard g(sig_->mu);
  if (readerErr_) return;
  lastHeard_ = std::chrono::steady_clock::now();
  // Unread replies, messages of unknown types and this side's own echoes are all kept, so the sum
  // is bounded rather than each message alone.
  if (++keptMessages_ > kMaxKeptMessages || (keptBytes_ += text.size()) > kMaxKeptBytes) {
    readerErr_ = Error(fmt::format(
        "mailbox server sent more than {} messages or {} MiB during the set-up; the connection was closed (is the "
        "mailbox server address right?)",
        kMaxKeptMessages, kMaxKeptBytes >> 20));
    fail();
    sig_->cv.notify_all();
    return;
  }
  json msg = json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) {
    readerErr_ = Error(fmt::format("mailbox server sent a message that is not understood: {:.200}", text));
    fail();
    sig_->cv.notify_all();
    return;
  }
  std::string type = msg["type"];
  if (type == "message") {
    auto text = [&](const char* key) -> std::optional<std::string> {
      if (!msg.contains(key)) return std::string();
      if (!msg[key].is_string()) return std::nullopt;
      return msg[key].get<std::string>();
    };
    auto side = text("side"), phase = text("phase"), body = text("body");
    if (!side || !phase || !body) {
      readerErr_ = Error("mailbox server sent a message whose side, phase or body is not a text");
      fail();
    } else {
      mailboxMsgs_.push_back({std::nullopt, *side, *phase, *body});
    }
  } else {
    pendingMsgs_.push_back({++pendingMsgIDCntr_, std::move(type), std::move(msg)});
  }
  sig_->cv.notify_all();
}

void Client::onEnd(const zorv::Error& err) {
  {
    std::lock_guard g(sig_->mu);
    if (!readerErr_) {
      readerErr_ = Error(fmt::format(
          "the mailbox server closed the connection ({}); check that it is running and try again", err.text()));
    }
  }
  fail();
  sig_->cv.notify_all();
}

bool Client::staleReply(const PendingMsg& m) const {
  if (abandonedIDs_.empty()) return false;
  // The server answers every command with an ack of its id, and a failed one with an error that
  // carries the command itself.
  const json* holder = &m.msg;
  if (m.msgType == "error") {
    if (!m.msg.contains("orig") || !m.msg["orig"].is_object()) return false;
    holder = &m.msg["orig"];
  } else if (m.msgType != "ack") {
    return false;
  }
  return holder->contains("id") && (*holder)["id"].is_string() && abandonedIDs_.contains((*holder)["id"].get<std::string>());
}

Result<json> Client::readMsg(const Ctx& ctx, std::string_view type) {
  CtxWake wake(ctx, sig_);
  const auto asked = std::chrono::steady_clock::now();
  bool late = false;
  std::unique_lock lock(sig_->mu);
  for (;;) {
    std::erase_if(pendingMsgs_, [this](const PendingMsg& m) { return staleReply(m); });
    for (auto it = pendingMsgs_.begin(); it != pendingMsgs_.end(); ++it) {
      if (it->msgType != type && it->msgType != "error") continue;
      PendingMsg m = std::move(*it);
      pendingMsgs_.erase(it);
      if (m.msgType == "error") {
        const json& e = m.msg.contains("error") ? m.msg["error"] : json();
        return Failf("server error: {}", e.is_string() ? e.get<std::string>() : e.dump());
      }
      return std::move(m.msg);
    }
    // Waiting on after the connection ended would only end with the context.
    if (readerErr_) return std::unexpected(*readerErr_);
    if (Ended(ctx)) return std::unexpected(EndedError(ctx));
    if (late) {
      return Failf("the mailbox server did not answer within {} s (waiting for its \"{}\"); check that it is running "
                   "and try again",
                   std::chrono::duration_cast<std::chrono::seconds>(kServerAnswerTimeout).count(), type);
    }
    // Silence counts from the question or from the server's last word, whichever came later; one
    // more look at what arrived once it is up.
    auto due = [&] { return std::max(asked, lastHeard_) + kServerAnswerTimeout; };
    late = sig_->cv.wait_until(lock, due()) == std::cv_status::timeout && due() <= std::chrono::steady_clock::now();
  }
}

namespace {

Result<std::string> textMember(const json& msg, const char* key) {
  if (!msg.contains(key) || !msg[key].is_string()) {
    return Failf("JSON unmarshal: member {:?} of {:?} is missing or not a text", key, msg.value("type", ""));
  }
  return msg[key].get<std::string>();
}

std::string showCommand(const Client::Command& cmd) {
  std::string out = "{";
  for (const auto& [k, v] : cmd.items()) {
    if (out.size() > 1) out += ' ';
    out += k + ":" + (v.is_string() ? v.get<std::string>() : v.dump());
  }
  return out + "}";
}

}  // namespace

zorv::Error Client::sendFailed(const zorv::Error& err) {
  // A write fails because the connection ended; the reader learns why (a close frame, a reset) at
  // about the same moment, and that cause is the one to tell.
  std::unique_lock lock(sig_->mu);
  sig_->cv.wait_for(lock, kEndCauseWait, [this] { return readerErr_.has_value(); });
  if (readerErr_) return *readerErr_;
  return zorv::Error(fmt::format("the connection to the mailbox server was lost ({}); check that it is running and try again",
                           err.text()));
}

Result<json> Client::sendAndWait(const Ctx& ctx, Command cmd, bool* sent) {
  std::string id = RandHex(2);
  cmd["id"] = id;
  std::lock_guard g(sendCmdMu_);
  if (!ws_) return Fail("mailbox client is not connected");
  if (auto w = ws_->Write(cmd.dump()); !w) return std::unexpected(sendFailed(w.error()));
  if (sent) *sent = true;
  auto waited = readMsg(ctx, "ack");
  if (!waited) {
    // Its ack (and error) may still come; the next command must not take it for its own.
    std::lock_guard l(sig_->mu);
    abandonedIDs_.insert(id);
    return std::unexpected(waited.error());
  }
  json ack = std::move(*waited);
  std::string got = ack.contains("id") && ack["id"].is_string() ? ack["id"].get<std::string>() : ack.value("id", json()).dump();
  if (got != id) return Failf("got ack for different message. got {} send: {}", got, showCommand(cmd));
  return ack;
}

Result<ConnectInfo> Client::Connect(const Ctx& ctx) {
  ClientState expected = ClientState::Pending;
  if (!state_.compare_exchange_strong(expected, ClientState::Open)) {
    return Failf("current client state {} != pending, cannot connect", ToString(expected));
  }
  // The connection outlives ctx: after a cancel, Close still has to release the nameplate and
  // close the mailbox over it. ctx's end stops only the dial itself.
  Ctx dialCtx = Context::WithCancel(Context::Background());
  uint64_t stopDial = ctx ? ctx->OnCancel([dialCtx] { dialCtx->Cancel(); }) : 0;
  auto ws = WebSocket::Dial(dialCtx, url_);
  if (ctx) ctx->RemoveCallback(stopDial);
  if (!ws) {
    fail();
    if (Ended(ctx)) return std::unexpected(EndedError(ctx));
    return Failf("dial {}: {}", url_, ws.error().text());
  }
  {
    std::lock_guard g(sendCmdMu_);
    ws_ = std::move(*ws);
    ws_->Start([this](std::string text) { onMessage(std::move(text)); }, [this](const zorv::Error& e) { onEnd(e); });
  }
  auto run = [&]() -> Result<ConnectInfo> {
    json welcome = TRY(readMsg(ctx, "welcome"));
    const json& info = welcome.contains("welcome") && welcome["welcome"].is_object() ? welcome["welcome"] : json::object();
    if (info.contains("error") && !(info["error"].is_string() && info["error"].get<std::string>().empty()) &&
        !info["error"].is_null()) {
      return Failf("server error: {}", info["error"].is_string() ? info["error"].get<std::string>() : info["error"].dump());
    }
    Command bind = NewCommand("bind");
    bind["side"] = sideID_;
    bind["appid"] = appID_;
    bind["client_version"] = {agentString.empty() ? std::string(kDefaultAgent) : agentString,
                              agentVersion.empty() ? std::string(kDefaultAgentVersion) : agentVersion};
    TRY(sendAndWait(ctx, std::move(bind)));
    return ConnectInfo{info.contains("motd") && info["motd"].is_string() ? info["motd"].get<std::string>() : "",
                       info.contains("current_cli_version") && info["current_cli_version"].is_string()
                           ? info["current_cli_version"].get<std::string>()
                           : ""};
  };
  auto r = run();
  if (!r) fail();
  return r;
}

Result<> Client::claimNameplate(const Ctx& ctx, const std::string& nameplate, std::string& mailbox) {
  // Held from the moment the claim goes out: the server records it even when this side stops
  // waiting for the answer, or refuses it as crowded, and only a release frees it.
  {
    std::lock_guard g(sig_->mu);
    nameplate_ = nameplate;
  }
  Command claim = NewCommand("claim");
  claim["nameplate"] = nameplate;
  bool sent = false;
  auto r = sendAndWait(ctx, std::move(claim), &sent);
  if (!sent) {
    std::lock_guard g(sig_->mu);
    nameplate_.clear();
  }
  TRY(r);
  json claimed = TRY(readMsg(ctx, "claimed"));
  mailbox = TRY(textMember(claimed, "mailbox"));
  return Ok();
}

Result<> Client::openMailbox(const Ctx& ctx, const std::string& mailbox) {
  {
    std::lock_guard g(sig_->mu);
    mailboxID_ = mailbox;
  }
  Command open = NewCommand("open");
  open["mailbox"] = mailbox;
  TRY(sendAndWait(ctx, std::move(open)));
  return Ok();
}

Result<std::string> Client::CreateMailbox(const Ctx& ctx) {
  auto run = [&]() -> Result<std::string> {
    TRY(sendAndWait(ctx, NewCommand("allocate")));
    json allocated = TRY(readMsg(ctx, "allocated"));
    std::string nameplate = TRY(textMember(allocated, "nameplate"));
    std::string mailbox;
    TRY(claimNameplate(ctx, nameplate, mailbox));
    TRY(openMailbox(ctx, mailbox));
    return nameplate;
  };
  auto r = run();
  if (!r) fail();
  return r;
}

Result<> Client::AttachMailbox(const Ctx& ctx, const std::string& nameplate) {
  auto run = [&]() -> Result<> {
    std::string mailbox;
    TRY(claimNameplate(ctx, nameplate, mailbox));
    return openMailbox(ctx, mailbox);
  };
  auto r = run();
  if (!r) fail();
  return r;
}

void Client::releaseNameplate(const Ctx& ctx) {
  // One release at a time (the feeder's and Close's). The server takes one per connection, so
  // once one has gone out none follows; the nameplate is cleared once the server has answered it
  // or the wait was given up (the server still acts on it, in order).
  std::lock_guard r(releaseMu_);
  std::string nameplate = Nameplate();
  if (nameplate.empty() || releaseSent_) return;
  Command release = NewCommand("release");
  release["nameplate"] = nameplate;
  bool sent = false;
  if (sendAndWait(ctx, std::move(release), &sent)) (void)readMsg(ctx, "released");
  releaseSent_ = sent;
  if (!sent) return;
  std::lock_guard g(sig_->mu);
  nameplate_.clear();
}

std::shared_ptr<EventChannel> Client::MsgChan(const Ctx& ctx) {
  std::lock_guard g(sendCmdMu_);
  if (feeder_.joinable()) return channel_;
  channel_ = std::make_shared<EventChannel>();
  feederCtx_ = Context::WithCancel(ctx ? ctx : Context::Background());
  feeder_ = std::jthread([this, c = feederCtx_, ch = channel_] { recvMailboxMsgs(c, ch); });
  return channel_;
}

void Client::recvMailboxMsgs(Ctx ctx, std::shared_ptr<EventChannel> ch) {
  size_t next = 0;
  for (;;) {
    MailboxEvent ev;
    {
      CtxWake wake(ctx, sig_);
      std::unique_lock lock(sig_->mu);
      sig_->cv.wait(lock, [&] { return next < mailboxMsgs_.size() || feederStop_ || readerErr_ || ctx->Done(); });
      if (next >= mailboxMsgs_.size()) {
        // Whoever waits for the peer learns why the connection ended, not only that it did.
        if (readerErr_ && !feederStop_) ch->Push(MailboxEvent{*readerErr_, "", "", ""});
        break;
      }
      ev = mailboxMsgs_[next++];
    }
    // The server echoes this side's own adds; they are not the peer's.
    if (ev.Side == sideID_) continue;
    ch->Push(std::move(ev));
    releaseNameplate(ctx);
  }
  ch->Close();
}

void Client::stopFeeder() {
  {
    std::lock_guard g(sig_->mu);
    feederStop_ = true;
  }
  sig_->cv.notify_all();
  if (feederCtx_) feederCtx_->Cancel();
  if (feeder_.joinable()) feeder_.join();
}

Result<> Client::Close(std::string mood) {
  {
    std::lock_guard g(sendCmdMu_);
    if (!ws_) return Fail("Close called on non-open rendezvous connection");
  }
  Ctx farewell = Context::WithTimeout(Context::Background(), kFarewellTimeout);
  // A nameplate still held is released first: the server cannot close a mailbox whose
  // nameplate is still claimed, and drops the connection instead of answering.
  releaseNameplate(farewell);
  std::string mailbox;
  {
    std::lock_guard g(sig_->mu);
    mailbox = mailboxID_;
  }
  Result<> result = Ok();
  // A side that never opened a mailbox has none to close.
  if (!mailbox.empty()) {
    Command close = NewCommand("close");
    close["mailbox"] = mailbox;
    close["mood"] = mood.empty() ? "happy" : mood;
    if (auto r = sendAndWait(farewell, std::move(close)); !r) {
      result = std::unexpected(r.error());
    } else if (auto closed = readMsg(farewell, "closed"); !closed) {
      result = std::unexpected(closed.error());
    }
  }
  {
    std::lock_guard g(sendCmdMu_);
    // The closing handshake would wait its own seconds on a server that has stopped answering.
    if (ws_ && !farewell->Done()) ws_->Close();
  }
  stopFeeder();
  std::lock_guard g(sendCmdMu_);
  ws_.reset();
  return result;
}

}  // namespace zorv::wormhole::magic::rendezvous
