#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <charconv>
#include <thread>
#include <vector>

#include "net/internal.hpp"
#include "net/net.hpp"

namespace zorv::net {

using detail::errnoText;
using detail::pollTimeout;
using detail::toNanos;

namespace {

// Threads of this process spinning in a read now, and how many may: a quarter of the processors
// the process may run on (its affinity, not the machine's count: under taskset the spin would take
// the cores its peers need).
std::atomic<int> gSpinning{0};

int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int spinSlots() {
  static const int slots = std::max(1, usableCpus() / 4);
  return slots;
}

// Whether the machine has a core to spare: fewer runnable threads than processors (the count in
// /proc/loadavg, spinning threads included). On a loaded machine a spin only takes the core from
// a peer that would have sent the awaited bytes sooner. Read at most every 50 ms, by whichever
// reader finds the last reading old; without the file the spin is allowed, as before.
bool machineHasIdleCores() {
  static std::atomic<int64_t> readAt{0};
  static std::atomic<bool> idle{true};
  static const long cpus = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  const int64_t now = toNanos(Clock::now());
  int64_t last = readAt.load(std::memory_order_relaxed);
  if (now - last < 50'000'000 || !readAt.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    return idle.load(std::memory_order_relaxed);
  }
  int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return idle.load(std::memory_order_relaxed);
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return idle.load(std::memory_order_relaxed);
  buf[n] = '\0';
  // "0.50 0.40 0.30 3/512 12345": the fourth field counts the runnable threads.
  double a = 0, b = 0, c = 0;
  long running = 0, total = 0;
  if (std::sscanf(buf, "%lf %lf %lf %ld/%ld", &a, &b, &c, &running, &total) == 5) {
    idle.store(running < cpus, std::memory_order_relaxed);
  }
  return idle.load(std::memory_order_relaxed);
}

bool takeSpinSlot() {
  if (!machineHasIdleCores()) return false;
  int now = gSpinning.load(std::memory_order_relaxed);
  while (now < spinSlots()) {
    if (gSpinning.compare_exchange_weak(now, now + 1, std::memory_order_acquire)) return true;
  }
  return false;
}

bool deadlinePassed(int64_t nanos) {
  return nanos != 0 && toNanos(Clock::now()) >= nanos;
}

// Blocking, so that a read or write without a deadline is one system call; one with a deadline
// asks for MSG_DONTWAIT and waits in poll only when the socket is not ready.
void tuneSocket(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Idle relay connections wait hours between frames; keep-alive notices a vanished peer.
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int secs = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

}  // namespace

TcpConn::TcpConn(int fd) : fd_(fd) {
  tuneSocket(fd_);
  local_ = detail::localText(fd_);
  remote_ = detail::peerText(fd_);
}

TcpConn::~TcpConn() {
  std::shared_ptr<Context> ctx;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    ctx = ctx_.lock();
    id = ctxCallback_;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  if (ctx) ctx->RemoveCallback(id);
}

bool TcpConn::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++inflight_;
  return true;
}

void TcpConn::leave() {
  std::lock_guard lock(mu_);
  // The descriptor outlives every call still using it, so a concurrent Close never lets its
  // number be reused under a blocked reader.
  if (--inflight_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool TcpConn::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool TcpConn::PeerGone() const {
  std::lock_guard lock(mu_);
  if (closed_ || fd_ < 0) return true;
  pollfd p{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

std::optional<TcpConn::SendQueue> TcpConn::SendState() const {
  std::lock_guard lock(mu_);
  if (closed_ || fd_ < 0) return std::nullopt;
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  const uint64_t written = written_.load();
  const auto q = static_cast<uint64_t>(queued);
  return SendQueue{q, written >= q ? written - q : 0};
}

Error TcpConn::opError(Dir dir, const Error& cause) const {
  return Wrap(cause, "{} tcp {}->{}", dir == Dir::Read ? "read" : "write", local_, remote_);
}

Result<> TcpConn::wait(Dir dir) {
  const auto& deadline = dir == Dir::Read ? readDeadline_ : writeDeadline_;
  for (;;) {
    int64_t dl = deadline.load();
    if (deadlinePassed(dl)) return std::unexpected(opError(dir, Error(std::string(kTimeout))));
    pollfd p{fd_, static_cast<short>(dir == Dir::Read ? POLLIN : POLLOUT), 0};
    int r = ::poll(&p, 1, pollTimeout(dl));
    if (r < 0 && errno != EINTR) return std::unexpected(opError(dir, Error("poll: " + errnoText(errno))));
    if (Closed()) return std::unexpected(opError(dir, Error(std::string(kClosed))));
    if (r > 0) return Ok();
  }
}

Result<size_t> TcpConn::Read(std::span<uint8_t> buf) {
  if (!enter()) return std::unexpected(opError(Dir::Read, Error(std::string(kClosed))));
  struct Leave {
    TcpConn* c;
    ~Leave() { c->leave(); }
  } guard{this};
  if (buf.empty()) return size_t{0};
  const int64_t budget = spinBudget_.load(std::memory_order_relaxed);
  const int64_t started = budget > 0 ? toNanos(Clock::now()) : 0;
  struct NoteWait {
    TcpConn* c;
    int64_t started;
    ~NoteWait() {
      if (started != 0) c->lastWait_ = toNanos(Clock::now()) - started;
    }
  } noteWait{this, started};
  if (started != 0 && lastWait_ <= budget && takeSpinSlot()) {
    int64_t until = started + budget;
    if (const int64_t dl = readDeadline_.load(); dl != 0) until = std::min(until, dl);
    ssize_t n = -1;
    int err = EAGAIN;
    for (int tries = 0;; ++tries) {
      n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      err = errno;
      if (n >= 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) break;
      // The clock is read every few tries: it costs about as much as the receive.
      if ((tries & 7) == 7 && toNanos(Clock::now()) >= until) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    gSpinning.fetch_sub(1, std::memory_order_release);
    if (n > 0) return static_cast<size_t>(n);
    // Anything but data (the end, an error, nothing within the budget) takes the usual way.
  }
  // A small read that left the socket empty (it took less than it could) is usually followed by
  // one that finds nothing yet: a relay forwarding small messages would make a recv that fails
  // with EAGAIN before every wait. Such a read waits first. The hint is the thread's own (a
  // connection is read by one thread at a time); a stale one costs a poll, never a wrong read.
  constexpr size_t kSmallRead = 16 * 1024;
  thread_local const TcpConn* drained = nullptr;
  bool waitFirst = drained == this;
  drained = nullptr;
  for (;;) {
    const int64_t deadline = readDeadline_.load();
    if (deadlinePassed(deadline)) return std::unexpected(opError(Dir::Read, Error(std::string(kTimeout))));
    if (waitFirst && deadline != 0) {
      waitFirst = false;
      TRY(wait(Dir::Read));
    }
    // Close shuts the socket down, which ends a blocking recv as well as a poll.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), deadline != 0 ? MSG_DONTWAIT : 0);
    if (n > 0) {
      if (static_cast<size_t>(n) < buf.size() && static_cast<size_t>(n) < kSmallRead) drained = this;
      return static_cast<size_t>(n);
    }
    int err = errno;
    if (Closed()) return std::unexpected(opError(Dir::Read, Error(std::string(kClosed))));
    if (n == 0) return std::unexpected(Error(std::string(kEOF)));
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // A blocking receive that ran out its wait limit.
      if (deadline == 0 && readWaitLimited_.load()) {
        return std::unexpected(opError(Dir::Read, Error(std::string(kTimeout))));
      }
      TRY(wait(Dir::Read));
      continue;
    }
    return std::unexpected(opError(Dir::Read, Error(errnoText(err))));
  }
}

void TcpConn::SetSpinWait(std::chrono::microseconds budget) {
  spinBudget_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(budget).count(), std::memory_order_relaxed);
}

Result<> TcpConn::SetReadWaitLimit(std::chrono::nanoseconds limit) {
  const auto us = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  // Under the lock: a Close in another thread may release the descriptor, whose number a newly
  // accepted connection can then take.
  std::lock_guard lock(mu_);
  if (closed_ || fd_ < 0) return std::unexpected(opError(Dir::Read, Error(std::string(kClosed))));
  if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(opError(Dir::Read, Error("setsockopt: " + errnoText(errno))));
  }
  readWaitLimited_ = true;
  return Ok();
}

Result<> TcpConn::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got));
    if (!n) {
      if (n.error().is(kEOF) && got > 0) return Fail(std::string(kUnexpectedEOF));
      return std::unexpected(n.error());
    }
    got += *n;
  }
  return Ok();
}

Result<size_t> TcpConn::WriteAll(std::span<const uint8_t> data) {
  std::span<const uint8_t> parts[1] = {data};
  return WriteAllV(parts);
}

Result<size_t> TcpConn::WriteAllV(std::span<const std::span<const uint8_t>> parts) {
  if (!enter()) return std::unexpected(opError(Dir::Write, Error(std::string(kClosed))));
  struct Leave {
    TcpConn* c;
    ~Leave() { c->leave(); }
  } guard{this};
  std::vector<iovec> iov;
  size_t total = 0;
  for (auto p : parts) {
    if (p.empty()) continue;
    iov.push_back(iovec{const_cast<uint8_t*>(p.data()), p.size()});
    total += p.size();
  }
  size_t first = 0;
  while (first < iov.size()) {
    const int64_t deadline = writeDeadline_.load();
    if (deadlinePassed(deadline)) return std::unexpected(opError(Dir::Write, Error(std::string(kTimeout))));
    msghdr msg{};
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = std::min<size_t>(iov.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (deadline != 0 ? MSG_DONTWAIT : 0));
    if (n < 0) {
      int err = errno;
      if (Closed()) return std::unexpected(opError(Dir::Write, Error(std::string(kClosed))));
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        TRY(wait(Dir::Write));
        continue;
      }
      return std::unexpected(opError(Dir::Write, Error(errnoText(err))));
    }
    written_.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    auto left = static_cast<size_t>(n);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (left > 0) {
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return total;
}

void TcpConn::SetReadDeadline(Clock::time_point t) { readDeadline_.store(toNanos(t)); }
void TcpConn::SetWriteDeadline(Clock::time_point t) { writeDeadline_.store(toNanos(t)); }
void TcpConn::SetDeadline(Clock::time_point t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

Result<> TcpConn::Close() {
  std::shared_ptr<Context> ctx;
  uint64_t id = 0;
  int closeErr = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    // shutdown wakes every poll and recv on this socket in other threads; the descriptor itself
    // is released by the last of them.
    ::shutdown(fd_, SHUT_RDWR);
    if (inflight_ == 0) {
      if (::close(fd_) != 0) closeErr = errno;
      fd_ = -1;
    }
    ctx = ctx_.lock();
    id = ctxCallback_;
    ctx_.reset();
    ctxCallback_ = 0;
  }
  if (ctx) ctx->RemoveCallback(id);
  if (closeErr) return Failf("close tcp {}->{}: {}", local_, remote_, errnoText(closeErr));
  return Ok();
}

Result<> TcpConn::CloseWrite() {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(std::string(kClosed));
  if (::shutdown(fd_, SHUT_WR) != 0) return Failf("shutdown tcp {}->{}: {}", local_, remote_, errnoText(errno));
  return Ok();
}

void TcpConn::BindContext(const Ctx& ctx) {
  if (!ctx) return;
  std::weak_ptr<TcpConn> self = weak_from_this();
  if (self.expired()) return;  // only connections owned by a shared_ptr can be bound
  std::shared_ptr<Context> old;
  uint64_t oldId = 0;
  {
    std::lock_guard lock(mu_);
    old = ctx_.lock();
    oldId = ctxCallback_;
    ctx_.reset();
    ctxCallback_ = 0;
  }
  if (old) old->RemoveCallback(oldId);
  // Runs at once (closing us) when ctx has already ended.
  uint64_t id = ctx->OnCancel([self] {
    if (auto c = self.lock()) (void)c->Close();
  });
  std::lock_guard lock(mu_);
  if (closed_ || id == 0) return;
  ctx_ = ctx;
  ctxCallback_ = id;
}

namespace {

// Wakes a dial waiting in poll when its context ends; shared with the context's callback so the
// descriptor is never written after the dial released it.
struct DialWaker {
  std::mutex mu;
  int fd = -1;
  void wake() {
    std::lock_guard lock(mu);
    if (fd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
    }
  }
  void release() {
    std::lock_guard lock(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// One connection attempt to one resolved address until deadline (0 = none).
Result<int> connectOne(const addrinfo* ai, int64_t deadline, int wakeFd, const Ctx& ctx) {
  std::string target = detail::sockaddrText(ai->ai_addr);
  int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("dial tcp {}: socket: {}", target, errnoText(errno));
  auto fail = [&](std::string why) {
    ::close(fd);
    return Failf("dial tcp {}: {}", target, why);
  };
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS && errno != EINTR) return fail("connect: " + errnoText(errno));
  for (;;) {
    if (ctx && ctx->Done()) return fail(ctx->Err()->text());
    if (deadlinePassed(deadline)) return fail(std::string(kTimeout));
    pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    int r = ::poll(p, wakeFd >= 0 ? 2 : 1, pollTimeout(deadline));
    if (r < 0 && errno != EINTR) return fail("poll: " + errnoText(errno));
    if (r > 0 && p[0].revents) break;
  }
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  if (soErr != 0) return fail("connect: " + errnoText(soErr));
  return fd;
}

}  // namespace

Result<Conn> Dial(std::string_view address, std::chrono::milliseconds timeout, const Ctx& ctx) {
  if (ctx && ctx->Done()) return Failf("dial tcp {}: {}", address, ctx->Err()->text());
  auto hp = SplitHostPort(address);
  if (!hp) return FailWrap(hp.error(), "dial tcp");
  auto& [host, port] = *hp;
  int portNum = -1;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (ec != std::errc() || ptr != port.data() + port.size() || portNum < 0 || portNum > 65535) {
    // A service name ("http") is left to the resolver; a number out of range is not.
    if (port.empty() || std::isdigit(static_cast<unsigned char>(port[0]))) {
      return Failf("dial tcp: address {}: invalid port", port);
    }
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int g = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (g != 0) {
    std::string why = (g == EAI_NONAME || g == EAI_NODATA) ? "no such host"
                      : g == EAI_SYSTEM                    ? errnoText(errno)
                                                           : std::string(gai_strerror(g));
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    return Failf("dial tcp: lookup {}: {}", host.empty() ? "localhost" : host, why);
  }
  std::vector<const addrinfo*> addrs;
  for (auto* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) addrs.push_back(ai);
  }

  auto waker = std::make_shared<DialWaker>();
  uint64_t cbId = 0;
  if (ctx) {
    waker->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    cbId = ctx->OnCancel([waker] { waker->wake(); });
  }
  int64_t overall = timeout.count() > 0 ? toNanos(Clock::now() + timeout) : 0;
  if (ctx && ctx->Deadline()) {
    int64_t c = toNanos(*ctx->Deadline());
    if (overall == 0 || c < overall) overall = c;
  }

  Result<int> fd = Fail("dial tcp: lookup " + host + ": no such host");
  std::optional<Error> firstErr;
  for (size_t i = 0; i < addrs.size(); ++i) {
    int64_t deadline = overall;
    if (overall != 0 && addrs.size() - i > 1) {
      // Share what is left among the remaining addresses, as one unreachable address must not
      // eat the whole limit; each keeps at least 2 s.
      int64_t now = toNanos(Clock::now());
      int64_t share = (overall - now) / static_cast<int64_t>(addrs.size() - i);
      share = std::max<int64_t>(share, 2'000'000'000);
      deadline = std::min(overall, now + share);
    }
    fd = connectOne(addrs[i], deadline, waker->fd, ctx);
    if (fd) break;
    if (!firstErr) firstErr = fd.error();
    if (ctx && ctx->Done()) break;
    if (deadlinePassed(overall)) break;
  }
  ::freeaddrinfo(res);
  if (ctx) ctx->RemoveCallback(cbId);
  waker->release();
  if (!fd) return std::unexpected(firstErr.value_or(fd.error()));
  return std::make_shared<TcpConn>(*fd);
}

}  // namespace zorv::net
