// The receiver's paths: discovery of a sender on the LAN, the relay connection, the optional move to
// the sender's own relay, and the session on the calling thread.
#include <condition_variable>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "comm/comm.hpp"
#include "crypt/crypt.hpp"
#include "message/json.hpp"
#include "net/net.hpp"
#include "models/models.hpp"
#include "peerdiscovery/peerdiscovery.hpp"
#include "zorv/client.hpp"
#include "zorv/session_util.hpp"
#include "zorv/wire.hpp"

namespace zorv {
namespace {

// A sender on another curve ignores our "pake1"; we stop waiting for its answer once it has been
// silent this long. The relay's keep-alives (about one a second) say that we are still alone in
// the room, so each one starts the bound again: a sender may join as late as it likes.
constexpr std::chrono::milliseconds kLanExchangeLimit{3000};

std::span<const uint8_t> asBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool relayLinkEnded(const Error& e) {
  return e.is(kEOF) || e.contains("unexpected EOF") || e.contains("broken pipe") ||
         e.contains("connection reset by peer") || e.contains(net::kClosed);
}

}  // namespace

Error Client::lostWhileWaiting(const Error& cause) const {
  std::string hint = "check that the relay is running and try again";
  if (TrimSpace(options_.RelayPassword) == models::DefaultRelayPassword) {
    hint = "a relay with a password of its own keeps a receiver without that password (--pass) for 60 s only; "
           "otherwise " + hint;
  }
  // The cause ("EOF", "connection reset by peer") says nothing the sentence does not; it goes to the log.
  LOG_DEBUG("relay link ended while waiting for the sender: {}", cause);
  return Error(fmt::format("the relay connection was lost while waiting for the sender; {}", hint));
}

std::optional<std::string> Client::discoverLocalSender(const Ctx& stop) {
  LOG_DEBUG("attempt to discover peers");
  std::mutex mu;
  std::vector<peerdiscovery::Discovered> peers;
  auto run = [&](bool ipv6) {
    peerdiscovery::Settings s;
    s.Limit = 1;
    s.Payload = "ok";
    s.Delay = std::chrono::milliseconds(20);
    s.TimeLimit = std::chrono::milliseconds(200);
    s.StopChan = stop;
    s.IPVersion = ipv6 ? peerdiscovery::IPv6 : peerdiscovery::IPv4;
    if (!ipv6) s.MulticastAddress = options_.MulticastAddress;
    auto found = peerdiscovery::Discover(s);
    if (found && !found->empty()) {
      std::lock_guard lock(mu);
      for (auto& d : *found) peers.push_back(std::move(d));
    }
  };
  {
    std::jthread v4([&] { guarded([&] { run(false); }); });
    std::jthread v6([&] { guarded([&] { run(true); }); });
  }
  std::optional<std::string> local;
  for (size_t i = 0; i < peers.size(); ++i) {
    const auto& p = peers[i];
    LOG_DEBUG("discovery {} has payload: {}", i, p.String());
    if (!p.Payload.starts_with("zorv")) {
      LOG_DEBUG("skipping discovery");
      continue;
    }
    LOG_DEBUG("switching to local");
    std::string port = p.Payload.substr(4);
    if (port.empty()) port = models::DefaultRelayPort;
    std::string address = net::JoinHostPort(p.Address, port);
    if (auto r = PingRelay(address); !r) {
      LOG_DEBUG("could not ping: {}", r.error());
      continue;
    }
    LOG_DEBUG("successfully pinged '{}'", address);
    local = address;
    break;
  }
  LOG_DEBUG("discoveries: {}", peers.size());
  LOG_DEBUG("establishing connection");
  return local;
}

namespace {

// The receiver's two ways to the sender, tried at once: LAN discovery and the relay dial.
struct ReceiverDials {
  std::mutex mu;
  std::condition_variable cv;
  bool discoveryDone = true;           // false while the discovery runs
  std::optional<std::string> local;    // the sender's own relay, found and pinged
  std::optional<Result<DialedRelay>> relayed;  // the relay dial's outcome, once it is over
  bool relayedWanted = true;           // false once the LAN won: a late relay link is closed
  bool cancelled = false;              // the transfer ended during the relay dial

  void notify() { cv.notify_all(); }
};

}  // namespace

Result<> Client::Receive() {
  struct Finish {
    Client* c;
    ~Finish() { c->finish(); }
  } finishGuard{this};
  console().Status("connecting...");
  {
    std::lock_guard lock(pubMu_);
    if (options_.OnlyLocal || !options_.IP.empty()) {
      options_.RelayAddress.clear();
      options_.RelayAddress6.clear();
    }
    const std::string& ip = options_.IP;
    if (!ip.empty()) {
      if (std::count(ip.begin(), ip.end(), ':') > 1) {
        LOG_DEBUG("assume ipv6");
        options_.RelayAddress6 = ip;
      }
      if (ip.find('.') != std::string::npos) {
        LOG_DEBUG("assume ipv4");
        options_.RelayAddress = ip;
      }
    }
  }
  bool lanRelay = false;
  // LAN discovery runs while the relay is dialled. A sender found on the LAN before the relay
  // answers wins; once the relay has answered, discovery is not waited for, since the address
  // exchange over the relay finds a sender on the LAN as well. Without a relay, its window counts.
  auto dials = std::make_shared<ReceiverDials>();
  Ctx discoveryStop = Context::WithCancel(stopCtx_);
  if (!options_.DisableLocal && options_.IP.empty()) {
    dials->discoveryDone = false;
    spawn([this, dials, discoveryStop] {
      std::optional<std::string> found;
      guarded([&] { found = discoverLocalSender(discoveryStop); });
      std::lock_guard lock(dials->mu);
      dials->local = std::move(found);
      dials->discoveryDone = true;
      dials->notify();
    });
  }
  std::vector<RelayCandidate> tries;
  if (!options_.RelayAddress6.empty()) tries.push_back({options_.RelayAddress6, std::chrono::milliseconds(200)});
  if (!options_.RelayAddress.empty()) tries.push_back({options_.RelayAddress, std::chrono::seconds(5)});
  const Error none("found no addresses to connect");
  auto alive = [this, dials]() -> Result<> {
    auto a = ctxErr();
    if (!a) {
      std::lock_guard lock(dials->mu);
      dials->cancelled = true;
    }
    return a;
  };
  if (tries.empty()) {
    dials->relayed = std::unexpected(none);
  } else {
    spawn([this, dials, tries, none, alive] {
      Result<DialedRelay> r = std::unexpected(none);
      guarded([&] { r = DialFirstRelay(tries, options_.RelayPassword, options_.RoomName, none, alive); });
      std::lock_guard lock(dials->mu);
      if (!dials->relayedWanted && r) CloseComm(*r->link.comm);
      dials->relayed = std::move(r);
      dials->notify();
    });
  }
  uint64_t wake = ctx_->OnCancel([dials] {
    std::lock_guard lock(dials->mu);
    dials->notify();
  });
  Result<DialedRelay> dialed = std::unexpected(none);
  std::optional<std::string> local;
  {
    std::unique_lock lock(dials->mu);
    // The LAN, as soon as it is found; else the relay, as soon as it answers; else, once both are
    // over, the relay's failure.
    dials->cv.wait(lock, [&] {
      return ctx_->Done() || dials->local || (dials->relayed && (*dials->relayed || dials->discoveryDone));
    });
    if (dials->local) {
      local = dials->local;
    } else if (dials->relayed) {
      dialed = std::move(*dials->relayed);
    }
  }
  discoveryStop->Cancel();
  if (local && ctxErr()) {
    auto onLan = DialFirstRelay({{*local, std::chrono::seconds(5)}}, options_.RelayPassword, options_.RoomName, none, alive);
    std::unique_lock lock(dials->mu);
    if (onLan) {
      // The relay's link, now or when it comes, is not needed.
      dials->relayedWanted = false;
      if (dials->relayed && *dials->relayed) CloseComm(*(*dials->relayed)->link.comm);
      dialed = std::move(onLan);
      lock.unlock();
      {
        std::lock_guard optionsLock(pubMu_);
        options_.RelayAddress = *local;
        options_.RelayAddress6.clear();
      }
      externalIPConnected_ = *local;
      lanRelay = true;
    } else {
      // The sender's relay went away between its ping and our dial: the relay may still do.
      dials->cv.wait(lock, [&] { return ctx_->Done() || dials->relayed.has_value(); });
      dialed = dials->relayed ? std::move(*dials->relayed) : std::move(onLan);
    }
  }
  ctx_->RemoveCallback(wake);
  bool cancelled = !ctxErr();
  {
    std::lock_guard lock(dials->mu);
    cancelled = cancelled || dials->cancelled || ctx_->Done();
  }
  if (cancelled) {
    if (dialed) CloseComm(*dialed->link.comm);
    dialed = std::unexpected(ctx_->Err().value_or(Error("context canceled")));
  }
  if (!dialed) {
    if (cancelled) return std::unexpected(dialed.error());
    auto e = Wrap(dialed.error(), "could not connect to {}", RelayAddress());
    LOG_DEBUG("{}", e);
    return std::unexpected(e);
  }
  setConn(0, dialed->link.comm);
  externalIP_ = dialed->link.externalIP;
  std::string banner = dialed->link.banner;
  {
    std::lock_guard lock(pubMu_);
    options_.RelayAddress = dialed->address;
  }
  LOG_DEBUG("receiver connection established: {}", dialed->link.comm->Connection()->RemoteAddr());
  LOG_DEBUG("banner: {}", banner);
  if (options_.TestFlag) LOG_DEBUG("TEST FLAG ENABLED, TESTING LOCAL IPS");

  if (options_.TestFlag || (!lanRelay && !options_.DisableLocal && options_.IP.empty())) {
    auto ips = requestLocalIPs();
    // Cancelled while waiting for the sender: nothing is left to secure.
    if (auto alive = ctxErr(); !alive) return alive;
    if (!ips && ips.error().contains(kKeyExchangeFailed)) return std::unexpected(Error(std::string(kKeyExchangeFailed)));
    // The relay dropped us before the sender came (a relay stopped, or one that keeps a client
    // without its own password for a minute only): nothing is left to secure a channel over.
    if (!ips && relayLinkEnded(ips.error())) return std::unexpected(lostWhileWaiting(ips.error()));
    if (!ips) {
      LOG_DEBUG("local ip exchange: {}", ips.error());
    } else if (ips->size() > 1) {
      const std::string& port = (*ips)[0];
      for (size_t i = 1; i < ips->size(); ++i) {
        std::string dial = net::JoinHostPort((*ips)[i], port);
        RelayLink partial;
        auto link = DialRelay(dial, options_.RelayPassword, options_.RoomName, std::chrono::milliseconds(500), &partial);
        if (!link) {
          if (partial.comm) CloseComm(*partial.comm);
          LOG_DEBUG("could not connect to {}", dial);
          continue;
        }
        LOG_DEBUG("local connection established to {}", dial);
        LOG_DEBUG("banner: {}", link->banner);
        {
          std::lock_guard lock(pubMu_);
          options_.RelayAddress = dial;
        }
        externalIP_ = link->externalIP;
        setConn(0, link->comm);  // closes the public connection: the sender's public path ends
        banner = link->banner;
        break;
      }
    }
  }

  if (auto c = conn(0)) {
    if (auto r = WriteFrame(*c, asBytes(kHandshakeRequest)); !r) LOG_ERROR("handshake send error: {}", r.error());
  }
  auto ports = SplitString(banner, ',');
  if (ports.size() > kMaxDataConnections) {
    return Failf("relay offers {} data ports, more than the {} a session can use", ports.size(), kMaxDataConnections);
  }
  if (options_.NoMultiplexing) {
    LOG_DEBUG("no multiplexing");
    ports.resize(1);
  }
  {
    std::lock_guard lock(pubMu_);
    options_.RelayPorts = ports;
  }
  LOG_DEBUG("exchanged header message");
  console().Status("\rsecuring channel...");
  Result<> r = Fail("session failed");
  guarded([&] { r = transfer(); });  // tells the sender itself when it fails
  if (!r) return r;
  if (numberOfTransferredFiles_.load() + static_cast<int>(emptyFolders_.size()) == 0) {
    console().Status("\rNo files transferred.\n");
  }
  return r;
}

Result<std::vector<std::string>> Client::requestLocalIPs() {
  auto pake = TRY(LanPake::Make(PakePassword(options_.SharedSecret), 0, options_.Curve.empty() ? "p256" : options_.Curve));
  auto c = conn(0);
  if (!c) return Fail("no connection");
  nlohmann::ordered_json j;
  j["Bytes"] = Base64(pake->Message());
  j["Kind"] = "pake1";
  std::string text = j.dump();
  if (auto r = WriteFrame(*c, asBytes(text)); !r) {
    LOG_ERROR("dataMessage send error: {}", r.error());
    return std::unexpected(r.error());
  }
  auto until = std::chrono::steady_clock::now() + kLanExchangeLimit;
  bool toldWaiting = false;
  auto readReply = [&]() -> Result<Bytes> {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) return Fail("i/o timeout");
      auto f = TRY(ReadFrameWithin(*c, left));
      if (f.size() == 1 && f[0] == 0x01) {
        // The relay says we are alone in the room: this phase waits for the sender, and says so.
        if (!toldWaiting) console().Status("\rwaiting for the sender...");
        toldWaiting = true;
        until = std::chrono::steady_clock::now() + kLanExchangeLimit;
        continue;
      }
      if (f.size() > kMaxAddressExchangeMessage) return Failf("address exchange message too large: {} bytes", f.size());
      return f;
    }
  };
  auto reply = TRY(readReply());
  auto parsed = nlohmann::json::parse(reply.begin(), reply.end(), nullptr, false);
  auto kind = parsed.is_object() ? parsed.find("Kind") : parsed.end();
  bool isPake2 = parsed.is_object() && kind != parsed.end() && kind->is_string() && *kind == "pake2";
  if (isPake2 && parsed.contains("Bytes") && parsed["Bytes"].is_string()) {
    auto peer = Unbase64(parsed["Bytes"].get<std::string>());
    if (!peer) return Fail("bad pake2 message");
    TRY(pake->Update(*peer));
    auto key = TRY(pake->SessionKey());
    auto enc = TRY(crypt::Encrypt(asBytes(kIPRequest), key));
    LOG_DEBUG("sending ips?");
    if (auto r = WriteFrame(*c, enc); !r) LOG_ERROR("ips send error: {}", r.error());
    auto data = readReply();
    // A sender that cannot open our request (another code phrase gives another key) gives up and
    // leaves; the session would only fail later on a closed connection.
    if (!data && !data.error().contains(net::kTimeout)) return FailWrap(data.error(), "{}", kKeyExchangeFailed);
    if (!data) return std::unexpected(data.error());
    auto plain = TRY(crypt::Decrypt(*data, key));
    LOG_DEBUG("ips data: {}", std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
    nlohmann::json list;
    try {
      list = nlohmann::json::parse(plain.begin(), plain.end());
    } catch (const nlohmann::json::parse_error& e) {
      Error err = message::JSONParseError(e, plain.size());
      LOG_DEBUG("ips unmarshal error: {}", err);
      return std::unexpected(err);
    }
    std::vector<std::string> out;
    if (list.is_array()) {
      for (const auto& v : list) {
        if (v.is_string()) out.push_back(v.get<std::string>());
      }
    }
    return out;
  }
  LOG_DEBUG("data: {}", std::string_view(reinterpret_cast<const char*>(reply.data()), reply.size()));
  return Failf("dataMessage {} pake failed", kIPRequest);
}

}  // namespace zorv
