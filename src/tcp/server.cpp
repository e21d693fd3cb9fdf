#include "tcp/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "base/error_texts.hpp"
#include "base/log.hpp"
#include "models/models.hpp"
#include "tcp/handshake_key.hpp"
#include "tcp/relay.hpp"

namespace zorv::tcp {

Option WithBanner(std::string banner) {
  return [banner = std::move(banner)](Server& s) -> Result<> {
    s.banner = banner;
    return Ok();
  };
}

Option WithLogLevel(std::string level) {
  return [level = std::move(level)](Server& s) -> Result<> {
    static constexpr std::array<std::string_view, 5> kLevels = {"info", "error", "warn", "debug", "trace"};
    if (std::find(kLevels.begin(), kLevels.end(), level) == kLevels.end()) {
      return Failf("invalid log level specified: {}", level);
    }
    s.debugLevel = level;
    return Ok();
  };
}

Option WithCtx(Ctx ctx) {
  return [ctx = std::move(ctx)](Server& s) -> Result<> {
    s.cancel();
    s.ctx = Context::WithCancel(ctx);
    s.cancelled = false;
    s.gui = true;
    return Ok();
  };
}

Option WithTimings(Timings timings) {
  return [timings](Server& s) -> Result<> {
    s.timings = timings;
    return Ok();
  };
}

Option WithHandshakeKey(std::string key) {
  return [key = std::move(key)](Server& s) -> Result<> {
    if (!key.empty()) s.handshakeKey = key;
    return Ok();
  };
}

Option WithListening(std::function<void(const std::string&)> onListening) {
  return [onListening = std::move(onListening)](Server& s) -> Result<> {
    s.onListening = onListening;
    return Ok();
  };
}

Result<> Run(std::string debugLevel, std::string host, std::string port, std::string password,
             std::string banner) {
  return RunWithOptionsAsync(std::move(host), std::move(port), std::move(password),
                             {WithBanner(std::move(banner)), WithLogLevel(std::move(debugLevel))});
}

Result<> RunCtx(Ctx ctx, std::string debugLevel, std::string host, std::string port,
                std::string password, std::string banner) {
  return RunWithOptionsAsync(
      std::move(host), std::move(port), std::move(password),
      {WithBanner(std::move(banner)), WithLogLevel(std::move(debugLevel)), WithCtx(std::move(ctx))});
}

Result<> RunWithOptionsAsync(std::string host, std::string port, std::string password,
                             std::vector<Option> options) {
  Server s;
  s.host = std::move(host);
  s.port = std::move(port);
  s.password = std::move(password);
  for (auto& opt : options) {
    if (auto r = opt(s); !r) return FailWrap(r.error(), "could not apply optional configurations");
  }
  return s.start();
}

Result<> Ignore(Result<> err) {
  if (err) return err;
  const Error& e = err.error();
  if (e.contains(kContextCanceled) || e.contains(kDeadlineExceeded) || e.contains(net::kClosed)) {
    LOG_TRACE("ignored: {}", e);
    return Ok();
  }
  return err;
}

namespace {

// The UTF-8 length of the white-space character that s begins with, 0 when it begins with none.
// Beyond ASCII, a password pasted from a web page or a chat often ends in a no-break space.
size_t spaceLength(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto cont = [&](size_t i) { return static_cast<unsigned char>(s[i]) & 0x3f; };
  if (c == 0xc2 && s.size() >= 2) {
    unsigned char d = static_cast<unsigned char>(s[1]);
    return d == 0x85 || d == 0xa0 ? 2 : 0;  // U+0085, U+00A0
  }
  if ((c == 0xe1 || c == 0xe2 || c == 0xe3) && s.size() >= 3 && (s[1] & 0xc0) == 0x80 && (s[2] & 0xc0) == 0x80) {
    unsigned cp = (c & 0x0fu) << 12 | cont(1) << 6 | cont(2);
    bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 ||
                 cp == 0x202f || cp == 0x205f || cp == 0x3000;
    return space ? 3 : 0;
  }
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view s) {
  while (size_t n = spaceLength(s)) s.remove_prefix(n);
  for (;;) {
    size_t n = 0;
    for (size_t len = 1; len <= 3 && len <= s.size() && n == 0; ++len) {
      if (spaceLength(s.substr(s.size() - len)) == len) n = len;
    }
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return std::string(s);
}

Server::Server() : handshakeKey(RelayHandshakeKey()), ctx(Context::WithCancel(Context::Background())) {}

Server::~Server() { cancel(); }

void Server::cancel() {
  if (cancelled.exchange(true)) return;
  LOG_TRACE("tcp Cancel");
  ctx->Cancel();
}

Result<> Server::start() {
  log::SetLevel(debugLevel);
  LOG_DEBUG("starting with password '{}'", log::Mask(password));
  {
    std::lock_guard lock(rooms.mu);
    rooms.rooms.clear();
  }
  cleanup_ = std::jthread([this] { deleteOldRooms(); });
  auto err = run();
  cancel();
  cleanup_.join();
  stopWorkers();
  auto r = Ignore(std::move(err));
  if (!r) LOG_ERROR("{}", r.error());
  return r;
}

namespace {

// An IP literal in its canonical text (IPv4-mapped IPv6 as IPv4), or nothing for a name.
std::optional<std::string> ipLiteral(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  char out[INET6_ADDRSTRLEN];
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    inet_ntop(AF_INET, &v4, out, sizeof out);
    return std::string(out);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out);
    } else {
      inet_ntop(AF_INET6, &v6, out, sizeof out);
    }
    return std::string(out);
  }
  return std::nullopt;
}

bool exhausted(const Error& e) {
  return e.contains("too many open files") || e.contains("no buffer space available") ||
         e.contains("cannot allocate memory");
}

bool outOfDescriptors(const Error& e) { return e.contains("too many open files"); }

// Descriptors held back for the moment the relay has none left: closed, one lets the relay accept
// a waiting client just to tell it the relay is busy, instead of leaving it to time out, and the
// others stay free while it does, for what the process needs of its own meanwhile (a sanitizer's
// checks take a pipe, and fail the process when they cannot get one).
class Reserve {
 public:
  Reserve() { refill(); }
  ~Reserve() { release(); }
  Reserve(const Reserve&) = delete;
  Reserve& operator=(const Reserve&) = delete;
  // True when every descriptor is held again.
  bool refill() {
    for (int& fd : fds_) {
      if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    return std::all_of(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; });
  }
  bool held() const { return std::any_of(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; }); }
  void release() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  std::array<int, 3> fds_{-1, -1, -1};
};

inline constexpr auto kExhaustedLogInterval = std::chrono::seconds(10);
// How long a client told that the relay is busy is given to read that and leave.
inline constexpr auto kBusyDrain = std::chrono::milliseconds(500);

}  // namespace

Result<std::string> Server::listenAddress() const {
  if (host.empty()) return ":" + port;
  auto ip = ipLiteral(host);
  if (!ip) {
    auto found = TRY(models::localLookupIP(host));
    ip = ipLiteral(found).value_or(found);
  }
  return net::JoinHostPort(*ip, port);
}

Result<> Server::selfCheck(const std::string& address) {
  auto hp = TRY(net::SplitHostPort(address));
  std::string h = hp.first;
  if (h.empty() || h == "0.0.0.0") h = "127.0.0.1";
  if (h == "::") h = "::1";
  auto c = net::Dial(net::JoinHostPort(h, hp.second), timings.selfCheck);
  if (!c) {
    LOG_ERROR("started TCP server on {} : {}", address, c.error());
    return FailWrap(c.error(), "self-check of TCP server on {} failed", address);
  }
  LOG_DEBUG("started TCP server on {}", address);
  (void)(*c)->Close();
  return Ok();
}

Result<> Server::run() {
  auto address = TRY(listenAddress());
  LOG_INFO("starting TCP server on {}", address);
  auto l = net::Listen(address);
  if (!l) return FailWrap(l.error(), "error listening on {}", address);
  net::TcpListener* listener = l->get();
  {
    std::lock_guard lock(listenerMu_);
    listener_ = std::move(*l);
    // A relay stopped while it was still setting up must not block in Accept.
    if (stopped_) {
      (void)listener_->Close();
      return Ok();
    }
  }
  if (onListening) onListening(listener->Addr());
  if (auto r = selfCheck(listener->Addr()); !r) {
    (void)listener->Close();
    // A stop that came during the check is a normal stop, not a failed check.
    if (ctx->Done()) return Ok();
    return r;
  }
  Result<> err;
  auto backoff = std::chrono::milliseconds(5);
  Reserve reserve;
  // Repeated accept failures are logged once per interval, with the count held back.
  std::optional<std::chrono::steady_clock::time_point> lastLogged;
  uint64_t heldBack = 0;
  auto logExhausted = [&](const Error& e, std::string_view what) {
    auto now = std::chrono::steady_clock::now();
    if (lastLogged && now - *lastLogged < kExhaustedLogInterval) {
      ++heldBack;
      return;
    }
    if (heldBack > 0) {
      LOG_ERROR("problem accepting connection: {}; {} ({} more since the last report)", e, what, heldBack);
    } else {
      LOG_ERROR("problem accepting connection: {}; {}", e, what);
    }
    lastLogged = now;
    heldBack = 0;
  };
  for (;;) {
    auto c = listener->Accept();
    if (!c && outOfDescriptors(c.error()) && reserve.held() && !ctx->Done()) {
      // The next client takes one of the reserve. With the whole reserve back in hand the relay
      // had room after all (a client left meanwhile) and serves it; without, it is told the relay
      // is busy, with the rest of the reserve left free until it has gone.
      Error cause = c.error();
      reserve.release();
      c = listener->Accept();
      if (c && !reserve.refill()) {
        reserve.release();
        logExhausted(cause, "out of file descriptors, telling clients the relay is busy");
        refuseBusy(*c);
        (void)reserve.refill();
        continue;
      }
      (void)reserve.refill();
    }
    if (!c) {
      // Running out of descriptors or memory passes as clients leave (the handshake bound sees
      // to that): a flood of connections must not end the relay.
      if (exhausted(c.error()) && !ctx->Done()) {
        (void)reserve.refill();
        logExhausted(c.error(), fmt::format("retrying in {}ms", backoff.count()));
        if (ctx->WaitFor(backoff)) continue;
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      err = FailWrap(c.error(), "problem accepting connection");
      break;
    }
    backoff = std::chrono::milliseconds(5);
    LOG_DEBUG("client {} connected", (*c)->RemoteAddr());
    auto accepted = comm::New(*c);
    // A relay reads nothing but handshake frames, which are small: a stranger that announces
    // megabytes is refused before anything is allocated for it.
    accepted->SetMaxPayload(comm::kMaxPayloadUnauthenticated);
    spawn(std::move(accepted));
    reapWorkers();
  }
  reserve.release();
  (void)listener->Close();
  return err;
}

void Server::refuseBusy(const net::Conn& conn) {
  // In place of the first handshake answer, so a client says what happened rather than failing
  // on a handshake that never comes. The frame is tiny: a fresh socket's buffer takes it at once.
  auto c = comm::New(conn);
  conn->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(100));
  (void)c->Send(kRelayBusy);
  // The answer is followed by our end-of-stream, and the connection is closed only once the client
  // has closed its end (or a short bound passed): a close over bytes the client sends meanwhile
  // (its hello, late on a slow machine) would reset the connection, and the reset can reach the
  // client before it has read the answer. The bound holds up only this loop, which has no
  // descriptor for anyone else while it waits.
  (void)conn->CloseWrite();
  const auto until = Clock::now() + kBusyDrain;
  std::array<uint8_t, 512> unread{};
  for (;;) {
    conn->SetReadDeadline(until);
    if (!conn->Read(unread)) break;
  }
  c->Close();
}

void Server::spawn(CommPtr c) {
  std::unique_lock lock(workersMu_);
  uint64_t id = nextWorker_++;
  auto& w = workers_[id];
  w.comm = c;
  try {
    w.thread = std::jthread([this, id, c] {
      try {
        serve(c);
      } catch (const std::exception& e) {
        // Out of threads or memory halfway through: this client is dropped, the relay goes on.
        LOG_ERROR("relay-{}: {}", c->Connection()->RemoteAddr(), e.what());
        c->Close();
      }
      std::lock_guard done(workersMu_);
      done_.push_back(id);
    });
  } catch (const std::system_error& e) {
    // A task limit (a service manager's, the user's) is reached: refuse this client, keep serving.
    workers_.erase(id);
    lock.unlock();
    LOG_ERROR("relay-{}: refused, cannot start a thread for it: {}", c->Connection()->RemoteAddr(), e.what());
    c->Close();
  }
}

void Server::reapWorkers() {
  std::vector<std::jthread> finished;
  {
    std::lock_guard lock(workersMu_);
    for (uint64_t id : done_) {
      auto it = workers_.find(id);
      if (it == workers_.end()) continue;
      finished.push_back(std::move(it->second.thread));
      workers_.erase(it);
    }
    done_.clear();
  }
  // joined here, outside the lock the workers take on their way out
}

void Server::stopWorkers() {
  std::map<uint64_t, Worker> all;
  {
    std::lock_guard lock(workersMu_);
    all.swap(workers_);
    done_.clear();
  }
  for (auto& [id, w] : all) (void)w.comm->Close();
}

void Server::deleteRoom(const std::string& room, const CommPtr& member) {
  std::lock_guard lock(rooms.mu);
  auto it = rooms.rooms.find(room);
  if (it == rooms.rooms.end()) return;
  // A room of the same name made after ours was deleted belongs to someone else.
  if (member && it->second.first != member && it->second.second != member) return;
  LOG_DEBUG("deleting room: {}", room);
  if (it->second.first) it->second.first->Close();
  if (it->second.second) it->second.second->Close();
  rooms.rooms.erase(it);
}

void Server::deleteOldRooms() {
  while (!ctx->WaitFor(timings.roomCleanupInterval)) {
    std::vector<std::string> old;
    {
      std::lock_guard lock(rooms.mu);
      auto now = Clock::now();
      for (auto& [name, r] : rooms.rooms) {
        // A piped pair lives as long as data flows; its idle bound is the pipe's.
        if (!r.full && now - r.opened > timings.roomTTL) old.push_back(name);
      }
    }
    for (auto& name : old) {
      deleteRoom(name);
      LOG_DEBUG("room cleaned up: {}", name);
    }
  }
  {
    std::lock_guard lock(listenerMu_);
    stopped_ = true;
    if (listener_) {
      LOG_DEBUG("stop TCP server on {}", listener_->Addr());
      (void)listener_->Close();
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  LOG_DEBUG("stop room cleanup fired");
  std::vector<std::string> all;
  {
    std::lock_guard lock(rooms.mu);
    for (auto& [name, r] : rooms.rooms) all.push_back(name);
  }
  for (auto& name : all) {
    deleteRoom(name);
    LOG_DEBUG("room cleaned up: {}", name);
  }
  LOG_DEBUG("room cleanup stopped");
}

}  // namespace zorv::tcp
