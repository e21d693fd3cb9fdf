// The multicast UDP socket of one discovery run, IPv4 or IPv6. No control messages are used.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>

#include "base/error.hpp"
#include "peerdiscovery/interfaces.hpp"

namespace zorv::peerdiscovery {

struct Datagram {
  size_t size = 0;
  std::string host;  // source address without port; IPv6 link-local keeps "%zone"
};

class NetPacketConn {
 public:
  // Binds the port for group: a multicast group is received on the wildcard address with the
  // port shared (other runs and programs on this machine listen there too).
  static Result<NetPacketConn> Listen(bool ipv4, const sockaddr_storage& group);
  ~NetPacketConn();
  NetPacketConn(NetPacketConn&& o) noexcept;
  NetPacketConn& operator=(NetPacketConn&&) = delete;

  Result<> JoinGroup(const Interface& ifi, const sockaddr_storage& group);
  // Blocks until a datagram arrives or Close() is called ("use of closed network connection").
  Result<Datagram> ReadFrom(std::span<uint8_t> buf);
  Result<> SetMulticastInterface(const Interface& ifi);
  // IPv6: the multicast hop limit.
  Result<> SetMulticastTTL(int n);
  Result<size_t> WriteTo(std::span<const uint8_t> data, const sockaddr_storage& dst);
  // Wakes a blocked ReadFrom and makes further reads fail; the descriptor goes with the object.
  void Close();

 private:
  NetPacketConn(bool ipv4, int fd, int wake) : ipv4_(ipv4), fd_(fd), wake_(wake) {}
  bool ipv4_;
  int fd_;
  int wake_;
};

}  // namespace zorv::peerdiscovery
