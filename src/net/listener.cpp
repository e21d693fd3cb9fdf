/*
 * Opens TCP listening sockets and hands out accepted connections so that one thread can close a
 * listener while others wait in it. Listen resolves the address, binds and wraps the socket. An
 * accepting thread registers under the mutex, tries accept4, and sleeps in poll on the socket and
 * an eventfd. Close sets a flag and signals the eventfd; whichever comes last, Close or the final
 * accepting thread, closes the socket.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/internal.hpp"
#include "net/net.hpp"

namespace zorv::net {

using detail::errnoText;

TcpListener::TcpListener(int fd, std::string addr)
    : fd_(fd), wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), addr_(std::move(addr)) {}

// No Accept may still be running here, since the members are read without the lock. A socket
// closed earlier has left fd_ at -1 and is not closed twice.
TcpListener::~TcpListener() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

int TcpListener::Port() const {
  auto hp = SplitHostPort(addr_);
  return hp ? std::atoi(hp->second.c_str()) : 0;
}

// While inflight_ is above zero, Close leaves fd_ alone, so the descriptor number cannot be reused
// for an unrelated file under a running accept4 or poll.
bool TcpListener::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++inflight_;
  return true;
}

void TcpListener::leave() {
  std::lock_guard lock(mu_);
  if (--inflight_ == 0 && closed_ && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Result<Conn> TcpListener::Accept() {
  auto closedErr = [&] { return Failf("accept tcp {}: {}", addr_, kClosed); };
  if (!enter()) return closedErr();
  struct Leave {
    TcpListener* l;
    ~Leave() { l->leave(); }
  } guard{this};
  for (;;) {
    {
      // On return this lock is released before guard is destroyed; leave() takes the same mutex.
      std::lock_guard lock(mu_);
      if (closed_) return closedErr();
    }
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) return std::make_shared<TcpConn>(fd);
    int err = errno;
    // A signal, or a peer that gave up while queued, says nothing about the listener itself.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The queue is empty, or another thread took the connection first. The eventfd is not
      // drained after a wake-up, so one write in Close rouses the waiting threads, and the closed_
      // check at the top of the loop ends them.
      pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) {
        return Failf("accept tcp {}: poll: {}", addr_, errnoText(errno));
      }
      continue;
    }
    return Failf("accept tcp {}: accept: {}", addr_, errnoText(err));
  }
}

Result<> TcpListener::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(wakeFd_, &one, sizeof one);
  if (inflight_ == 0 && fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return Ok();
}

namespace {

Result<int> bindListen(const sockaddr* sa, socklen_t len, bool dualStack, std::string_view address) {
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("listen tcp {}: socket: {}", address, errnoText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa->sa_family == AF_INET6) {
    int v6only = dualStack ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, sa, len) != 0) {
    int err = errno;
    ::close(fd);
    return Failf("listen tcp {}: bind: {}", address, errnoText(err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return Failf("listen tcp {}: listen: {}", address, errnoText(err));
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<TcpListener>> Listen(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return FailWrap(hp.error(), "listen tcp");
  auto& [host, port] = *hp;
  int portNum = 0;
  // Digits, at most five, no more than 65535: "8080" and "0" pass; "http", "65536" and "000080" do
  // not.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
      (portNum = std::atoi(port.c_str())) > 65535 || port.size() > 5) {
    return Failf("listen tcp: address {}: invalid port", port);
  }

  Result<int> fd = Fail("");
  if (host.empty()) {
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    any6.sin6_port = htons(static_cast<uint16_t>(portNum));
    fd = bindListen(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true, address);
    if (!fd) {
      // A machine without IPv6 still gets every IPv4 interface.
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = htons(static_cast<uint16_t>(portNum));
      auto fd4 = bindListen(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false, address);
      // When both attempts fail, the caller gets the IPv6 error.
      if (fd4) fd = fd4;
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int g = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (g != 0) {
      return Failf("listen tcp: lookup {}: {}", host,
                   (g == EAI_NONAME || g == EAI_NODATA) ? "no such host" : gai_strerror(g));
    }
    // A host name listens on its first IPv4 address when it has one.
    const addrinfo* pick = res;
    for (auto* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
    }
    fd = bindListen(pick->ai_addr, pick->ai_addrlen, false, address);
    ::freeaddrinfo(res);
  }
  if (!fd) return std::unexpected(fd.error());
  // The address is read back from the socket, so a request for port 0 shows the port the kernel
  // chose.
  return std::make_unique<TcpListener>(*fd, detail::localText(*fd));
}

}  // namespace zorv::net
