// The machine's interfaces as discovery sees them.
#pragma once

#include <netinet/in.h>

#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zorv::peerdiscovery {

struct Interface {
  std::string name;
  unsigned index = 0;
  unsigned flags = 0;                 // IFF_*
  std::vector<in6_addr> addresses6;   // IPv6 addresses (IPv4-mapped ones count as IPv4)
  std::vector<in_addr> addresses4;
};

// Every interface, in index order, each once.
Result<std::vector<Interface>> listInterfaces();

// Interfaces that are up, are loopback or multicast capable, and have an address of the family.
std::vector<Interface> filterInterfaces(const std::vector<Interface>& all, bool useIPv4);

// Texts that mean "this machine" as a datagram source: loopback and unspecified addresses, every interface
// address, bare and with "%name" and "%index" zones.
std::set<std::string> getLocalIPs();

}  // namespace zorv::peerdiscovery
