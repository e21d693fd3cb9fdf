/*
 * Wraps a UDP socket for discovery so that a blocked read can be ended from elsewhere. Listen
 * opens and binds the socket and pairs it with an eventfd; ReadFrom polls both, and Close only
 * signals the eventfd. The descriptors themselves are closed by the destructor, so a reader must
 * have returned before the object goes away. To receive group traffic, call JoinGroup for each
 * interface after Listen; the multicast setters affect only what is sent.
 */
#include "peerdiscovery/packet_conn.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef IPV6_MULTICAST_ALL
#define IPV6_MULTICAST_ALL 29
#endif

namespace zorv::peerdiscovery {
namespace {

// Reads errno, so it has to run before any other call that could change it.
Error sysError(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

bool isMulticast(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    // IN_MULTICAST expects host byte order, hence ntohl; it matches first bytes 224 to 239.
    return IN_MULTICAST(ntohl(reinterpret_cast<const sockaddr_in&>(a).sin_addr.s_addr));
  }
  return IN6_IS_ADDR_MULTICAST(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr);
}

socklen_t lengthOf(const sockaddr_storage& a) {
  return a.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

}  // namespace

Result<NetPacketConn> NetPacketConn::Listen(bool ipv4, const sockaddr_storage& group) {
  int fd = ::socket(ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sysError("socket"));
  int one = 1;
  int zero = 0;
  // The copy keeps the family and port of the group. For a multicast group only the address is
  // replaced by the wildcard; any other address is bound as given.
  sockaddr_storage local = group;
  if (isMulticast(group)) {
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ipv4) {
      reinterpret_cast<sockaddr_in&>(local).sin_addr.s_addr = htonl(INADDR_ANY);
      // Only the groups this socket joined, not every group some other socket joined.
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    } else {
      reinterpret_cast<sockaddr_in6&>(local).sin6_addr = in6addr_any;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof zero);
    }
  }
  // Keeps the IPv6 socket off IPv4 traffic, so that an IPv4 socket can hold the same port. It has
  // to be set before bind.
  if (!ipv4) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), lengthOf(local)) != 0) {
    // The error is built before close, which could overwrite errno.
    Error e = sysError(ipv4 ? "listen udp4" : "listen udp6");
    ::close(fd);
    return std::unexpected(e);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = sysError("eventfd");
    ::close(fd);
    return std::unexpected(e);
  }
  return NetPacketConn(ipv4, fd, wake);
}

// The source gives up both descriptors; otherwise its destructor would close them under the new
// owner.
NetPacketConn::NetPacketConn(NetPacketConn&& o) noexcept : ipv4_(o.ipv4_), fd_(o.fd_), wake_(o.wake_) {
  o.fd_ = -1;
  o.wake_ = -1;
}

NetPacketConn::~NetPacketConn() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_ >= 0) ::close(wake_);
}

// Wakes a ReadFrom that is blocked in poll. The counter is not read back, so the signal stays up
// and later reads fail as well.
void NetPacketConn::Close() {
  uint64_t one = 1;
  if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {
    // an eventfd write only fails when its counter would overflow: it is signalled already
  }
}

// Membership is per interface, and joining the same group twice on one interface is an error. The
// interface is named by index, so IPv4 uses ip_mreqn, which has a field for it.
Result<> NetPacketConn::JoinGroup(const Interface& ifi, const sockaddr_storage& group) {
  int rc;
  if (ipv4_) {
    ip_mreqn req{};
    req.imr_multiaddr = reinterpret_cast<const sockaddr_in&>(group).sin_addr;
    req.imr_ifindex = static_cast<int>(ifi.index);
    rc = ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req);
  } else {
    ipv6_mreq req{};
    req.ipv6mr_multiaddr = reinterpret_cast<const sockaddr_in6&>(group).sin6_addr;
    req.ipv6mr_interface = ifi.index;
    rc = ::setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req, sizeof req);
  }
  if (rc != 0) return std::unexpected(sysError("join group"));
  return Ok();
}

// Blocks without a timeout until a datagram arrives or Close is called. An empty datagram is a
// normal result with size 0.
Result<Datagram> NetPacketConn::ReadFrom(std::span<uint8_t> buf) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("poll"));
    }
    // Checked before the socket, so a close wins over datagrams still waiting.
    if (fds[1].revents) return Fail("use of closed network connection");
    if (!fds[0].revents) continue;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    // MSG_TRUNC is not asked for: a longer datagram is simply cut to the buffer.
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      // poll can report a datagram that the kernel then drops, for example for a bad checksum. The
      // non-blocking read gives EAGAIN in that case, and the loop returns to poll, where Close can
      // still be noticed.
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::unexpected(sysError("read udp"));
    }
    Datagram d;
    d.size = static_cast<size_t>(n);
    char text[INET6_ADDRSTRLEN] = {};
    if (from.ss_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in&>(from).sin_addr, text, sizeof text);
      d.host = text;
    } else if (from.ss_family == AF_INET6) {
      const auto& s6 = reinterpret_cast<sockaddr_in6&>(from);
      ::inet_ntop(AF_INET6, &s6.sin6_addr, text, sizeof text);
      d.host = text;
      // A link-local source means something only together with its interface, so the zone is
      // added: the name, or the index if the name can't be found. getLocalIPs stores both forms
      // for comparison.
      if (s6.sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        d.host += '%';
        d.host += ::if_indextoname(s6.sin6_scope_id, name) ? std::string(name) : std::to_string(s6.sin6_scope_id);
      }
    }
    return d;
  }
}

// Picks the interface that outgoing multicast leaves by; joining a group doesn't do this. To send
// on several interfaces, call it before each WriteTo.
Result<> NetPacketConn::SetMulticastInterface(const Interface& ifi) {
  int rc;
  if (ipv4_) {
    ip_mreqn req{};
    req.imr_ifindex = static_cast<int>(ifi.index);
    rc = ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req);
  } else {
    int index = static_cast<int>(ifi.index);
    rc = ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
  }
  if (rc != 0) return std::unexpected(sysError("set multicast interface"));
  return Ok();
}

// Applies to multicast only. A value of 1 keeps datagrams on the local network, as routers don't
// pass them on.
Result<> NetPacketConn::SetMulticastTTL(int n) {
  int rc = ipv4_ ? ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &n, sizeof n)
                 : ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &n, sizeof n);
  if (rc != 0) return std::unexpected(sysError("set multicast ttl"));
  return Ok();
}

// dst must be of the socket's own family, and its length is derived from that family.
Result<size_t> NetPacketConn::WriteTo(std::span<const uint8_t> data, const sockaddr_storage& dst) {
  ssize_t n = ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&dst), lengthOf(dst));
  if (n < 0) return std::unexpected(sysError("write udp"));
  return static_cast<size_t>(n);
}

}  // namespace zorv::peerdiscovery
