#include "webwormhole/client.hpp"

#include <sodium.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "webwormhole/cpace.hpp"
#include "webwormhole/peer.hpp"
#include "webwormhole/signal.hpp"
#include "webwormhole/wordlist.hpp"

namespace zorv::wormhole::webwormhole {
namespace {

using json = nlohmann::json;
constexpr auto kOpenTimeout = std::chrono::seconds(30);
constexpr size_t kRecordBuffer = 65536;
// How long a cancelled tunnel lets its bye and the data before it leave the channel: as long as
// the buffer keeps shrinking (a loaded machine sends the last 512 KiB in seconds), but short of the
// peer's own 20 s limit for silence, after which the bye would come too late anyway.
constexpr auto kByeStall = std::chrono::seconds(2);
constexpr auto kByeDrain = std::chrono::seconds(15);

std::mutex defaultMu;
std::string& defaultServer() {
  static std::string url = "https://signal.invalid/";
  return url;
}

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// One WebRTC connection with its signalling connection and the tasks that serve it.
struct Wormhole {
  std::unique_ptr<Signal> ws;
  std::unique_ptr<Peer> pc;  // set once, under pcMu: the watcher, already running, may look at it
  std::mutex pcMu;
  cpace::Key key{};
  Ctx ctx;
  Ctx tasks;  // ends the remote-candidate reader and the watcher when the wormhole goes away
  std::thread watcher, candidates;
  std::atomic<bool> open{false};  // the channel opened and carries a multiplexer session

  explicit Wormhole(const Ctx& c) : ctx(c), tasks(Context::WithCancel(c ? c : Context::Background())) {}
  ~Wormhole() {
    tasks->Cancel();
    if (watcher.joinable()) watcher.join();
    if (candidates.joinable()) candidates.join();
    if (pc) pc->OnCandidate(nullptr);  // the handler sends on ws with key
    if (ws) ws->Close(4009, "cancelled");
    pc.reset();
    ws.reset();
    sodium_memzero(key.data(), key.size());
  }

  // Waits for the end of the attempt's context; then closes the signalling connection with 4009
  // "cancelled" and the peer connection, which is also how a finished tunnel is torn down. An open
  // tunnel first says bye to the peer's session, past whatever its own session has queued: the
  // channel's close goes out only once the channel's buffer has drained, which the stop of the
  // pipeline may not wait for, and the bye is what the peer ends on.
  void startWatcher() {
    watcher = std::thread([this] {
      tasks->Wait();
      if (!ctx || !ctx->Done()) return;
      ws->Close(4009, "cancelled");
      Peer* peer = nullptr;
      {
        std::lock_guard lk(pcMu);
        peer = pc.get();
      }
      if (!peer) return;
      // The bye goes behind whatever the channel still buffers (up to its low mark), and closing
      // the connection drops that buffer: under load the peer then heard nothing and ended only on
      // its silence, 20 s later. So the buffer is given a bounded time to drain first.
      if (open.load() && peer->SendNow(tunnel::ByeRecord())) (void)peer->WaitDrained(kByeStall, kByeDrain);
      peer->Close();
    });
  }

  void setPeer(std::unique_ptr<Peer> p) {
    std::lock_guard lk(pcMu);
    pc = std::move(p);
  }

  Result<std::string> read() {
    auto m = ws->Read(ctx);
    // The watcher closes the connection when ctx ends, so a read may fail with the close first.
    if (!m && ctx && ctx->Done()) return std::unexpected(*ctx->Err());
    if (!m && ws->CloseCode() == 4003) return Fail(std::string(kBadVersion));
    return m;
  }

  Result<> writeSealed(const json& j) { return ws->Write(sealed(j.dump())); }
  // base64url(nonce || secretbox(text)) with a fresh random nonce.
  std::string sealed(const std::string& text) {
    std::vector<uint8_t> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + text.size());
    randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const uint8_t*>(text.data()),
                          text.size(), out.data(), key.data());
    return cpace::Base64URL(out);
  }

  // "bad key" for a body shorter than its nonce or a box that does not open.
  Result<json> readSealed(const Ctx& c) {
    auto m = ws->Read(c);
    if (!m) {
      if (c && c->Done()) return std::unexpected(*c->Err());
      if (ws->CloseCode() == 4005) return Fail(std::string(kBadKey));
      return std::unexpected(m.error());
    }
    auto body = TRY(cpace::FromBase64URL(*m));
    if (body.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return Fail(std::string(kBadKey));
    std::string text(body.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<uint8_t*>(text.data()), body.data() + crypto_secretbox_NONCEBYTES,
                                   body.size() - crypto_secretbox_NONCEBYTES, body.data(), key.data()) != 0) {
      return Fail(std::string(kBadKey));
    }
    auto j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return Fail("invalid character in sealed message");
    return j;
  }

  // First message: the slot and the ICE servers.
  Result<std::pair<std::string, std::vector<IceServer>>> hello() {
    auto m = TRY(read());
    auto j = json::parse(m, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Fail("invalid first message from the signalling server");
    std::string slot = j.value("slot", json("")).is_string() ? j.value("slot", std::string()) : std::string();
    std::vector<IceServer> servers;
    if (j.contains("iceServers") && j["iceServers"].is_array()) {
      for (const auto& s : j["iceServers"]) {
        if (!s.is_object()) continue;
        IceServer is;
        if (s.contains("urls") && s["urls"].is_array()) {
          for (const auto& u : s["urls"]) {
            if (u.is_string()) is.urls.push_back(u.get<std::string>());
          }
        }
        if (s.contains("username") && s["username"].is_string()) is.username = s["username"];
        if (s.contains("credential") && s["credential"].is_string()) is.credential = s["credential"];
        if (s.contains("credentialType") && s["credentialType"].is_string()) is.credentialType = s["credentialType"];
        servers.push_back(std::move(is));
      }
    }
    return std::make_pair(slot, servers);
  }

  void sendCandidates() {
    pc->OnCandidate([this](std::string cand) { ws->Post(sealed(cand)); });
  }

  void readCandidates() {
    candidates = std::thread([this] {
      while (!tasks->Done()) {
        auto j = readSealed(tasks);
        if (!j) return;
        if (!pc->AddCandidate(j->dump())) return;
      }
    });
  }

  // The 30 s wait for the channel, closing the signalling connection with the code of the outcome.
  Result<> waitOpen() {
    Error err;
    auto ev = pc->WaitChannel(ctx, kOpenTimeout, &err);
    if (ctx && ctx->Done()) return std::unexpected(*ctx->Err());
    if (!ev) {
      ws->Close(4009, std::string(kTimedOut));
      return Fail(std::string(kTimedOut));
    }
    if (*ev == Peer::Event::Error) {
      ws->Close(4009, "");
      return std::unexpected(err);
    }
    // DTLS alone protects the channel, and the stack takes any certificate: it must be the one
    // whose fingerprint came sealed in the peer's description.
    if (auto fp = pc->CheckFingerprint(); !fp) {
      ws->Close(4009, "");
      pc->Close();
      return std::unexpected(fp.error());
    }
    ws->Close(pc->IsRelay() ? 4008 : 4007, "");
    return Ok();
  }
};

// The record pipe of a multiplexer session over an opened channel.
class WormholeRecordIO : public tunnel::RecordIO {
 public:
  explicit WormholeRecordIO(std::shared_ptr<Wormhole> wh) : wh_(std::move(wh)) {}
  ~WormholeRecordIO() override { (void)Close(); }

  Result<std::vector<uint8_t>> ReadRecord() override { return wh_->pc->Receive(kRecordBuffer); }
  Result<> WriteRecord(std::span<const uint8_t> record) override { return wh_->pc->Send(record); }
  // Lets buffered data, and the bye the session wrote last, leave before the channel closes: for
  // as long as the buffer keeps shrinking, within the bounds a cancelled tunnel's watcher keeps
  // (closing drops the buffer, and a peer that never hears the bye ends only on its silence).
  // The amount is looked at often, so a buffer that empties at once does not hold the close up.
  Result<> Close() override {
    std::call_once(once_, [this] {
      (void)wh_->pc->WaitDrained(kByeStall, kByeDrain);
      wh_->pc->Close();
    });
    return Ok();
  }

 private:
  std::shared_ptr<Wormhole> wh_;
  std::once_flag once_;
};

tunnel::TunnelPtr wrap(std::shared_ptr<Wormhole> wh) {
  wh->open.store(true);
  return std::make_shared<tunnel::Tunnel>(tunnel::NewSession(std::make_shared<WormholeRecordIO>(std::move(wh))));
}

Result<std::shared_ptr<Wormhole>> dial(const Ctx& ctx, const std::string& url) {
  auto wh = std::make_shared<Wormhole>(ctx);
  wh->ws = TRY(Signal::Connect(ctx, url));
  wh->startWatcher();
  return wh;
}

std::string filtered(const std::function<std::string(std::string)>& f, std::string sdp) {
  return f ? f(std::move(sdp)) : sdp;
}

Result<std::string> sdpOf(const json& j, const char* type) {
  if (!j.is_object() || j.value("type", std::string()) != type || !j.contains("sdp") || !j["sdp"].is_string()) {
    return Failf("webrtc: expected an {}", type);
  }
  return j["sdp"].get<std::string>();
}

// A step that failed because this side's own context ended (the watcher closes the connections
// under whatever step runs, and the WebRTC stack then reports its own failure) gives the cancel.
template <class T>
Result<T> unlessCancelled(const Ctx& ctx, Result<T> r) {
  if (!r && ctx && ctx->Done()) return std::unexpected(*ctx->Err());
  return r;
}

Result<tunnel::TunnelPtr> joinTunnel(const Ctx& ctx, const std::string& slot, const std::string& pass,
                                     const std::string& serverURL,
                                     const std::function<std::string(std::string)>& filter);

std::string serverOr(const std::string& url) {
  if (!url.empty()) return url;
  return DefaultSignalServer();
}

}  // namespace

std::string DefaultSignalServer() {
  std::lock_guard lk(defaultMu);
  return defaultServer();
}

void SetDefaultSignalServer(std::string url) {
  std::lock_guard lk(defaultMu);
  defaultServer() = std::move(url);
}

Result<std::pair<std::string, ConnectFunc>> Client::PrepareTunnel(const Ctx& ctx, const std::string&) {
  auto steps = [&]() -> Result<std::pair<std::string, ConnectFunc>> {
    if (sodium_init() < 0) return Fail("libsodium did not start");
    auto pass = std::make_shared<std::array<uint8_t, 2>>();
    randombytes_buf(pass->data(), pass->size());
    const std::string url = TRY(SignalURL(serverOr(SignalServer)));
    std::shared_ptr<Wormhole> wh = TRY(dial(ctx, url));
    auto [slotText, ice] = TRY(wh->hello());
    wh->setPeer(TRY(Peer::Make(ice)));
    uint64_t slot = 0;
    auto [p, ec] = std::from_chars(slotText.data(), slotText.data() + slotText.size(), slot);
    if (ec != std::errc() || p != slotText.data() + slotText.size() || slotText.empty()) {
      return Failf("the signalling server gave the slot \"{}\", which is not a number: is the signalling server "
                   "address right?", slotText);
    }
    const std::string code = EncodeCode(slot, *pass);
    auto filter = LocalDescriptionFilter;
    ConnectFunc connect = [wh, pass, filter]() mutable -> Result<tunnel::TunnelPtr> {
      auto steps = [&]() -> Result<tunnel::TunnelPtr> {
        auto msgA = TRY(cpace::FromBase64URL(TRY(wh->read())));
        auto answer = TRY(cpace::Respond(*pass, msgA));
        wh->key = answer.key;
        TRY(wh->ws->Write(cpace::Base64URL(answer.message)));
        wh->sendCandidates();
        const std::string offer = TRY(wh->pc->CreateOffer());
        TRY(wh->writeSealed(json{{"type", "offer"}, {"sdp", filtered(filter, offer)}}));
        TRY(wh->pc->SetLocalDescription("offer", offer));
        auto reply = TRY(wh->readSealed(wh->ctx));
        TRY(wh->pc->SetRemoteDescription("answer", TRY(sdpOf(reply, "answer"))));
        wh->readCandidates();
        TRY(wh->waitOpen());
        return wrap(wh);
      };
      return unlessCancelled(wh->ctx, steps());
    };
    return std::make_pair(code, std::move(connect));
  };
  return unlessCancelled(ctx, steps());
}

Result<std::pair<std::string, tunnel::TunnelPtr>> Client::JoinTunnel(const Ctx& ctx, const std::string& code) {
  Decoded d = DecodeCode(code);
  if (!d.pass) return Fail(std::string(kInvalidCode));
  const std::string pass(d.pass->begin(), d.pass->end());
  auto t = TRY(JoinTunnelCtx(ctx, std::to_string(d.slot), pass, serverOr(SignalServer), LocalDescriptionFilter));
  return std::make_pair(code, t);
}

Result<tunnel::TunnelPtr> JoinTunnelCtx(const Ctx& ctx, const std::string& slot, const std::string& pass,
                                        const std::string& serverURL,
                                        const std::function<std::string(std::string)>& filter) {
  return unlessCancelled(ctx, joinTunnel(ctx, slot, pass, serverURL, filter));
}

namespace {

Result<tunnel::TunnelPtr> joinTunnel(const Ctx& ctx, const std::string& slot, const std::string& pass,
                                     const std::string& serverURL,
                                     const std::function<std::string(std::string)>& filter) {
  if (sodium_init() < 0) return Fail("libsodium did not start");
  const std::string url = TRY(SignalURL(serverURL, slot));
  std::shared_ptr<Wormhole> wh = TRY(dial(ctx, url));
  auto hello = TRY(wh->hello());
  wh->setPeer(TRY(Peer::Make(hello.second)));
  auto start = TRY(cpace::Initiator::Start(bytesOf(pass)));
  TRY(wh->ws->Write(cpace::Base64URL(start.Message())));
  auto msgB = TRY(cpace::FromBase64URL(TRY(wh->read())));
  auto key = start.Finish(msgB);
  if (!key) {
    wh->ws->Close(4005, std::string(kBadKey));
    return std::unexpected(key.error());
  }
  wh->key = *key;
  auto offer = wh->readSealed(wh->ctx);
  if (!offer) {
    if (offer.error().text() == kBadKey) wh->ws->Close(4005, std::string(kBadKey));
    return std::unexpected(offer.error());
  }
  const std::string remote = TRY(sdpOf(*offer, "offer"));
  wh->sendCandidates();
  TRY(wh->pc->SetRemoteDescription("offer", remote));
  const std::string answer = TRY(wh->pc->CreateAnswer());
  TRY(wh->writeSealed(json{{"type", "answer"}, {"sdp", filtered(filter, answer)}}));
  TRY(wh->pc->SetLocalDescription("answer", answer));
  wh->readCandidates();
  TRY(wh->waitOpen());
  return wrap(wh);
}

}  // namespace

}  // namespace zorv::wormhole::webwormhole
