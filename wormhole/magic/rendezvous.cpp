#include "rendezvous.hpp"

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
    if (!readerErr_) readerErr_ = Wrap(err, "mailbox connection closed");
  }
  fail();
  sig_->cv.notify_all();
}

Result<json> Client::readMsg(const Ctx& ctx, std::string_view type) {
  CtxWake wake(ctx, sig_);
  std::unique_lock lock(sig_->mu);
  for (;;) {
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
    sig_->cv.wait(lock);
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

Result<json> Client::sendAndWait(const Ctx& ctx, Command cmd) {
  std::string id = RandHex(2);
  cmd["id"] = id;
  std::lock_guard g(sendCmdMu_);
  if (!ws_) return Fail("mailbox client is not connected");
  TRY(ws_->Write(cmd.dump()));
  json ack = TRY(readMsg(ctx, "ack"));
  std::string got = ack.contains("id") && ack["id"].is_string() ? ack["id"].get<std::string>() : ack.value("id", json()).dump();
  if (got != id) return Failf("got ack for different message. got {} send: {}", got, showCommand(cmd));
  return ack;
}

Result<ConnectInfo> Client::Connect(const Ctx& ctx) {
  ClientState expected = ClientState::Pending;
  if (!state_.compare_exchange_strong(expected, ClientState::Open)) {
    return Failf("current client state {} != pending, cannot connect", ToString(expected));
  }
  auto ws = WebSocket::Dial(ctx, url_);
  if (!ws) {
    fail();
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
  Command claim = NewCommand("claim");
  claim["nameplate"] = nameplate;
  TRY(sendAndWait(ctx, std::move(claim)));
  json claimed = TRY(readMsg(ctx, "claimed"));
  mailbox = TRY(textMember(claimed, "mailbox"));
  std::lock_guard g(sig_->mu);
  nameplate_ = nameplate;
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
  // One release at a time (the feeder's and Close's); the nameplate is cleared once the server
  // has answered, so a cleared nameplate is free on the server.
  std::lock_guard r(releaseMu_);
  std::string nameplate = Nameplate();
  if (nameplate.empty()) return;
  Command release = NewCommand("release");
  release["nameplate"] = nameplate;
  if (sendAndWait(ctx, std::move(release))) (void)readMsg(ctx, "released");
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
      if (next >= mailboxMsgs_.size()) break;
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

Result<> Client::Close(const Ctx& ctx, std::string mood) {
  {
    std::lock_guard g(sendCmdMu_);
    if (!ws_) return Fail("Close called on non-open rendezvous connection");
  }
  // A nameplate still held is released first: the server cannot close a mailbox whose
  // nameplate is still claimed, and drops the connection instead of answering.
  releaseNameplate(ctx);
  std::string mailbox;
  {
    std::lock_guard g(sig_->mu);
    mailbox = mailboxID_;
  }
  Command close = NewCommand("close");
  close["mailbox"] = mailbox;
  close["mood"] = mood.empty() ? "happy" : mood;
  auto r = sendAndWait(ctx, std::move(close));
  Result<> result = Ok();
  if (!r) {
    result = std::unexpected(r.error());
  } else if (auto closed = readMsg(ctx, "closed"); !closed) {
    result = std::unexpected(closed.error());
  }
  {
    std::lock_guard g(sendCmdMu_);
    if (ws_) ws_->Close();
  }
  stopFeeder();
  std::lock_guard g(sendCmdMu_);
  ws_.reset();
  return result;
}

}  // namespace zorv::wormhole::magic::rendezvous
