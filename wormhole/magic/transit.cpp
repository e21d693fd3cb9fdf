/*
 * Sets up the connection between two peers and then carries encrypted records over it. The creator
 * calls listen and listenRelay, announces the result of makeTransitMsg and waits in
 * acceptConnection; the joiner feeds the creator's hints to connectDirect and then
 * connectViaRelay. Both race several connections in threads, and the handshake lines derived from
 * the transit key decide which ones count. The surviving connection goes to a TransportCryptor,
 * which numbers, seals and checks each record with one key per direction.
 */
#include "transit.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

#include <sodium.h>

#include "ctx_wait.hpp"
#include "rendezvous.hpp"
#include "wormhole.hpp"

namespace zorv::wormhole::magic {

namespace {

bool usableIPv4(const in_addr& a) {
  uint32_t ip = ntohl(a.s_addr);
  return (ip >> 24) != 127 && (ip >> 16) != 0xa9fe;  // not loopback, not link-local
}

std::string ipText(const in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

Result<int> parsePort(std::string_view port) {
  int v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // from_chars stops at the first character that is no digit, so "80x" parses as 80; comparing end
  // with the end of the text refuses it.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return Failf("port isn't an integer? {}", std::string(port));
  }
  return v;
}

bool constantTimeEqual(std::span<const uint8_t> a, std::string_view b) {
  // sodium_memcmp needs equal lengths, so the sizes are compared first; the time it takes does not
  // show where the bytes differ.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Reads exactly want.size() bytes and compares them with want.
Result<> expectLine(const net::Conn& c, std::string_view want) {
  Bytes got(want.size());
  TRY(c->ReadFull(got));
  if (!constantTimeEqual(got, want)) return Fail("transit handshake: unexpected line from peer");
  return Ok();
}

// The joiner's half of the handshake, on a direct or a relayed connection.
Result<> receiverHandshake(const net::Conn& c, std::span<const uint8_t> key) {
  // The sender's line is checked before ours is written, so a peer that does not know the key
  // never sees the receiver line.
  TRY(expectLine(c, senderLine(key)));
  TRY(c->WriteAll(receiverLine(key)));
  // Exactly three bytes are read: what follows "go\n" on the connection is already the first
  // record. The creator's refusal, "nevermind\n", fails here as "nev".
  Bytes go(3);
  TRY(c->ReadFull(go));
  if (AsText(go) != "go\n") return Fail("transit handshake: peer did not say go");
  return Ok();
}

std::string hintAddress(std::string_view host, int port) { return net::JoinHostPort(host, std::to_string(port)); }

}  // namespace

std::vector<std::string> listLocalAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      // An interface without an address has a null ifa_addr, which must be skipped before its
      // family is read.
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      in_addr a{};
      if (i->ifa_addr->sa_family == AF_INET) {
        a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        auto* a6 = &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
        if (!IN6_IS_ADDR_V4MAPPED(a6)) continue;
        // An IPv4-mapped IPv6 address holds the IPv4 address in its last 4 of 16 bytes, already in
        // network order.
        std::memcpy(&a.s_addr, a6->s6_addr + 12, 4);
      } else {
        continue;
      }
      if (!usableIPv4(a)) continue;
      std::string t = ipText(a);
      // An address can appear on more than one interface; it is listed once, in the order first
      // seen.
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    freeifaddrs(list);
    // An empty list is a valid answer too; the fallback below runs only when getifaddrs itself
    // fails.
    return out;
  }
  // Without the interface list, the address the system would route outwards from; connecting a
  // UDP socket sends nothing.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return out;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  inet_pton(AF_INET, "192.0.2.1", &dst.sin_addr);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // Connecting makes the system choose a route and with it a source address, which getsockname
  // then reads back.
  if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    out.push_back(ipText(local.sin_addr));
  }
  ::close(fd);
  return out;
}

LocalAddressLister localAddresses = listLocalAddresses;

// Both holders of the transit key derive the same token, by which the relay can pair them; the
// callers here pass a fresh random side for each connection.
std::string relayRequestLine(std::span<const uint8_t> transitKey, std::string_view side) {
  return fmt::format("please relay {} for side {}\n", ToHex(deriveKey(transitKey, kTransitRelayToken)), side);
}
std::string senderLine(std::span<const uint8_t> transitKey) {
  return fmt::format("transit sender {} ready\n\n", ToHex(deriveKey(transitKey, kTransitSender)));
}
std::string receiverLine(std::span<const uint8_t> transitKey) {
  return fmt::format("transit receiver {} ready\n\n", ToHex(deriveKey(transitKey, kTransitReceiver)));
}

FileTransport::FileTransport(std::string relayAddr, Bytes transitKey, bool includeLoopback)
    : relayAddr_(std::move(relayAddr)), transitKey_(std::move(transitKey)), includeLoopback_(includeLoopback) {}

FileTransport::~FileTransport() {
  // Both members are empty once acceptConnection has taken them over, so a connection it returned
  // is not closed here.
  if (listener_) (void)listener_->Close();
  if (relayConn_) (void)relayConn_->Close();
  sodium_memzero(transitKey_.data(), transitKey_.size());
}

Result<> FileTransport::listen() {
  // Port 0 lets the system pick a free port; makeTransitMsg asks the listener which one it got.
  listener_ = TRY(net::Listen(":0"));
  return Ok();
}

Result<> FileTransport::listenRelay() {
  // Having no relay is not an error: relayConn_ stays empty and no relay hint is announced.
  if (relayAddr_.empty()) return Ok();
  net::Conn c = TRY(net::Dial(relayAddr_, std::chrono::milliseconds(0)));
  // Only the request is sent now. The relay's "ok\n" is read in acceptConnection, so the hints can
  // go out to the peer in the meantime.
  if (auto w = c->WriteAll(relayRequestLine(transitKey_, rendezvous::RandHex(8))); !w) {
    (void)c->Close();
    return std::unexpected(w.error());
  }
  relayConn_ = std::move(c);
  return Ok();
}

// Announces just what has been opened so far, so listen and listenRelay must come first. Without
// them, as on the joiner's side, the message has abilities but no hints.
Result<TransitMsg> FileTransport::makeTransitMsg() {
  TransitMsg m;
  m.Abilities = {"direct-tcp-v1", "relay-v1"};
  if (listener_) {
    int port = listener_->Port();
    std::vector<std::string> hosts = localAddresses ? localAddresses() : std::vector<std::string>{};
    if (includeLoopback_) hosts.push_back("127.0.0.1");
    for (const auto& h : hosts) m.Hints.push_back({h, port, 0, "direct-tcp-v1", std::nullopt});
  }
  if (relayConn_) {
    auto [host, portText] = TRY(net::SplitHostPort(relayAddr_));
    int port = TRY(parsePort(portText));
    // A relay hint leaves its own host and port blank and carries the address in a nested list,
    // where connectViaRelay looks for it.
    m.Hints.push_back({"", 0, 0, "relay-v1", std::vector<TransitHintsV1Hint>{{host, port, 2, "direct-tcp-v1"}}});
  }
  return m;
}

// Runs the relay connection and each accepted one through the handshake in a thread of its own and
// takes the first to finish. It moves listener_ and relayConn_ out of the object, so it serves for
// one call, and it joins all its threads before it returns.
Result<net::Conn> FileTransport::acceptConnection(const Ctx& ctx) {
  // What the threads and the waiting caller share; winner, acceptErr and cancelled are read and
  // written under sig->mu.
  struct Shared {
    std::shared_ptr<Signal> sig = std::make_shared<Signal>();
    net::Conn winner;
    std::optional<Error> acceptErr;
    bool cancelled = false;
  };
  auto sh = std::make_shared<Shared>();
  // Closes every connection still in its handshake once a winner is chosen.
  Ctx cancel = Context::WithCancel(Context::Background());
  Bytes key = transitKey_;

  auto handshake = [sh, cancel, key](net::Conn c) {
    c->BindContext(cancel);
    // The creator speaks first and then expects the receiver line; any failure drops just this
    // connection.
    if (!c->WriteAll(senderLine(key)) || !expectLine(c, receiverLine(key))) {
      (void)c->Close();
      return;
    }
    {
      std::lock_guard g(sh->sig->mu);
      if (!sh->winner && !sh->cancelled) {
        // The winner is detached from cancel while the lock is held, before the caller can see it
        // and cancel the rest; otherwise it would be ended with them.
        c->BindContext(Context::Background());
        sh->winner = c;
        sh->sig->cv.notify_all();
        return;
      }
    }
    (void)c->WriteAll(std::string_view("nevermind\n"));
    (void)c->Close();
  };

  std::vector<std::jthread> tasks;
  std::mutex tasksMu;
  if (relayConn_) {
    net::Conn rc = relayConn_;
    // The task owns the connection from here on. If the member kept it, the destructor would close
    // it even when it had won.
    relayConn_.reset();
    tasks.emplace_back([rc, cancel, handshake] {
      rc->BindContext(cancel);
      Bytes ok(3);
      if (!rc->ReadFull(ok) || AsText(ok) != "ok\n") {
        (void)rc->Close();
        return;
      }
      handshake(rc);
    });
  }
  std::unique_ptr<net::TcpListener> listener = std::move(listener_);
  std::vector<std::jthread> handshakes;
  if (listener) {
    tasks.emplace_back([&, l = listener.get()] {
      for (;;) {
        auto c = l->Accept();
        if (!c) {
          std::lock_guard g(sh->sig->mu);
          // Closing the listener below also makes Accept fail; cancelled is set by then, so that
          // failure is not recorded as an error.
          if (!sh->cancelled) sh->acceptErr = c.error();
          sh->sig->cv.notify_all();
          return;
        }
        std::lock_guard g(tasksMu);
        handshakes.emplace_back(handshake, std::move(*c));
      }
    });
  }

  net::Conn winner;
  std::optional<Error> err;
  {
    CtxWake wake(ctx, sh->sig);
    std::unique_lock lock(sh->sig->mu);
    // A winner, a failed listener or the end of ctx stops the wait. If a winner is there as well
    // as an error, the winner is used.
    sh->sig->cv.wait(lock, [&] { return sh->winner || sh->acceptErr || Ended(ctx); });
    // Set under the lock, so a handshake that finishes later finds it and turns its peer away.
    sh->cancelled = true;
    winner = sh->winner;
    if (!winner) err = sh->acceptErr ? *sh->acceptErr : EndedError(ctx);
  }
  cancel->Cancel();
  if (listener) (void)listener->Close();
  // The accept task is joined first because it is the one that adds to handshakes; after that the
  // list can no longer grow and can be joined in turn.
  for (auto& t : tasks) t.join();
  {
    std::lock_guard g(tasksMu);
    for (auto& t : handshakes) t.join();
  }
  if (!winner) return std::unexpected(*err);
  // The joiner may hold several connections that passed the key check; the one that gets "go" is
  // the one both sides keep.
  if (auto w = winner->WriteAll(std::string_view("go\n")); !w) {
    (void)winner->Close();
    return std::unexpected(w.error());
  }
  return winner;
}

// Dials one address and runs the joiner's handshake. A relay is first asked for the partner and
// must answer "ok\n"; from then on the bytes are the same as on a direct connection.
Result<net::Conn> FileTransport::attempt(const std::string& addr, bool viaRelay, const Ctx& ctx) {
  net::Conn c = TRY(net::Dial(addr, std::chrono::milliseconds(0), ctx));
  c->BindContext(ctx);
  auto run = [&]() -> Result<> {
    if (viaRelay) {
      TRY(c->WriteAll(relayRequestLine(transitKey_, rendezvous::RandHex(8))));
      Bytes ok(3);
      TRY(c->ReadFull(ok));
      if (AsText(ok) != "ok\n") return Fail("transit relay did not answer ok");
    }
    return receiverHandshake(c, transitKey_);
  };
  if (auto r = run(); !r) {
    (void)c->Close();
    return std::unexpected(r.error());
  }
  // The handshake is over, so a later cancel of ctx must not touch the connection.
  c->BindContext(Context::Background());
  return c;
}

net::Conn FileTransport::connectAll(const std::vector<std::string>& addrs, bool viaRelay) {
  if (addrs.empty()) return nullptr;
  auto sig = std::make_shared<Signal>();
  std::vector<Result<net::Conn>> reports(addrs.size(), Fail("no report"));
  std::vector<int> order;  // indices in the order they reported
  std::vector<Ctx> cancels;
  std::vector<std::jthread> tasks;
  // All contexts are in place before the first thread starts: the threads read cancels by
  // reference, and a growing vector could move under them.
  for (size_t i = 0; i < addrs.size(); i++) cancels.push_back(Context::WithCancel(Context::Background()));
  for (size_t i = 0; i < addrs.size(); i++) {
    tasks.emplace_back([&, i] {
      auto r = attempt(addrs[i], viaRelay, cancels[i]);
      std::lock_guard g(sig->mu);
      reports[i] = std::move(r);
      order.push_back(static_cast<int>(i));
      sig->cv.notify_all();
    });
  }
  {
    std::unique_lock lock(sig->mu);
    // A success does not end the wait early; it lasts until each attempt has reported or the
    // timeout passes.
    if (!sig->cv.wait_for(lock, timeout, [&] { return order.size() == addrs.size(); })) {
      // The attempts need this mutex to report, so it is released before they are cancelled.
      lock.unlock();
      for (auto& c : cancels) c->Cancel();
    }
  }
  // The tasks use local variables by reference, so they must end before this function does. After
  // the joins, reports and order can be read without the lock.
  for (auto& t : tasks) t.join();
  net::Conn winner;
  // The earliest success wins and later ones are closed. With order {2, 0, 1} and attempt 2
  // failed, 0 is returned and 1 is closed.
  for (int i : order) {
    if (!reports[i]) continue;
    if (!winner) {
      winner = *reports[i];
    } else {
      (void)(*reports[i])->Close();
    }
  }
  return winner;
}

net::Conn FileTransport::connectDirect(const TransitMsg& peer) {
  std::vector<std::string> addrs;
  for (const auto& h : peer.Hints) {
    if (h.Type != "direct-tcp-v1") continue;
    std::string a = hintAddress(h.Hostname, h.Port);
    // The same address announced twice is dialled once.
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  return connectAll(addrs, false);
}

net::Conn FileTransport::connectViaRelay(const TransitMsg& peer) {
  std::vector<std::string> addrs;
  for (const auto& h : peer.Hints) {
    // The usable addresses sit in the nested list; a relay hint without one is passed over.
    if (h.Type != "relay-v1" || !h.Hints) continue;
    for (const auto& i : *h.Hints) {
      if (i.Type == "direct-tcp-v1") addrs.push_back(hintAddress(i.Hostname, i.Port));
    }
  }
  return connectAll(addrs, true);
}

TransportCryptor::TransportCryptor(net::Conn conn, std::span<const uint8_t> transitKey, std::string_view readPurpose,
                                   std::string_view writePurpose)
    : conn_(std::move(conn)), readKey_(deriveKey(transitKey, readPurpose)), writeKey_(deriveKey(transitKey, writePurpose)) {}

Result<> TransportCryptor::writeRecord(std::span<const uint8_t> plaintext) {
  // A nonce must never be used twice with one key, so writing stops before the counter could wrap.
  if (nextWriteNonce_ == UINT64_MAX) return Fail("Nonce exhaustion");
  if (plaintext.size() > kMaxRecordPlaintext) return Failf("writeRecord too large: {}", plaintext.size() + kNonceSize + kBoxOverhead);
  uint8_t nonce[kNonceSize] = {};
  uint64_t n = nextWriteNonce_++;
  // The counter fills the last 8 of the 24 bytes, big-endian: for n = 258, nonce[23] is 2,
  // nonce[22] is 1 and the rest are 0.
  for (int i = 0; i < 8; i++) nonce[kNonceSize - 1 - i] = static_cast<uint8_t>(n >> (8 * i));
  // Four bytes are held open for the length, which is filled in once the box is appended. For 100
  // bytes of plaintext it is 24 + 100 + 16 = 140, written as 00 00 00 8c.
  Bytes out(4);
  out.reserve(4 + kNonceSize + plaintext.size() + kBoxOverhead);
  out.insert(out.end(), nonce, nonce + kNonceSize);
  SecretboxSealInto(out, plaintext, {nonce, kNonceSize}, writeKey_);
  uint32_t len = static_cast<uint32_t>(out.size() - 4);
  for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(len >> (24 - 8 * i));
  TRY(conn_->WriteAll(out));
  return Ok();
}

Result<Bytes> TransportCryptor::readRecord() {
  // The first failure is final and is returned by each later call, since after it the place in the
  // stream where the next record starts is no longer certain.
  if (err_) return std::unexpected(*err_);
  auto run = [&]() -> Result<Bytes> {
    TRY(conn_->ReadFull(prefixBuf_));
    uint32_t len = uint32_t(prefixBuf_[0]) << 24 | uint32_t(prefixBuf_[1]) << 16 | uint32_t(prefixBuf_[2]) << 8 | prefixBuf_[3];
    std::span<const uint8_t> nonce(prefixBuf_ + 4, kNonceSize);
    bool inOrder = std::all_of(nonce.begin(), nonce.begin() + 16, [](uint8_t b) { return b == 0; });
    uint64_t n = 0;
    for (int i = 16; i < 24; i++) n = n << 8 | nonce[i];
    // The nonce must be exactly the next count: after records 0 and 1 only 2 is accepted, so a
    // repeated, dropped or reordered record is caught before its body is read.
    if (!inOrder || n != nextReadNonce_) {
      return Failf("{}: received out-of-order record", tunnel::kIntegrityFailure);
    }
    // A shorter length would make the subtraction for the box size below wrap around to a huge
    // number.
    if (len < kNonceSize) return Fail(std::string(kDecryptFailed));
    if (len > kNonceSize + kBoxOverhead + kMaxRecordPlaintext) {
      return Failf("transit record too large: {} > {}", len, kNonceSize + kBoxOverhead + kMaxRecordPlaintext);
    }
    nextReadNonce_++;
    Bytes box(len - kNonceSize);
    TRY(conn_->ReadFull(box));
    auto plain = SecretboxOpen(box, nonce, readKey_);
    // Nothing that does not open is delivered; the tunnel ends, and says why.
    if (!plain) return Failf("{}: a transit record did not decrypt (changed on its way?)", tunnel::kIntegrityFailure);
    return plain;
  };
  auto r = run();
  if (!r) err_ = r.error();
  return r;
}

}  // namespace zorv::wormhole::magic
