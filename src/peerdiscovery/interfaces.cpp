/*
 * Takes a snapshot of the machine's interfaces and derives two things from it: the interfaces
 * usable for one address family, and the texts by which a datagram's source is recognised as this
 * machine. Nothing is cached, so a later call sees addresses that have changed.
 */
#include "peerdiscovery/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace zorv::peerdiscovery {

Result<std::vector<Interface>> listInterfaces() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return Failf("could not list interfaces: {}", std::strerror(errno));
  std::vector<Interface> out;
  // getifaddrs gives one entry per address, so an interface with a link-layer, an IPv4 and an IPv6
  // address appears three times. Entries are merged by name, and index and flags come from the
  // first.
  for (ifaddrs* ia = head; ia; ia = ia->ifa_next) {
    if (!ia->ifa_name) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == ia->ifa_name; });
    if (it == out.end()) {
      out.push_back(Interface{ia->ifa_name, ::if_nametoindex(ia->ifa_name), ia->ifa_flags, {}, {}});
      // push_back may have moved the elements, so the iterator is taken afresh.
      it = out.end() - 1;
    }
    // An entry may have no address; its interface is still listed.
    if (!ia->ifa_addr) continue;
    if (ia->ifa_addr->sa_family == AF_INET) {
      it->addresses4.push_back(reinterpret_cast<const sockaddr_in*>(ia->ifa_addr)->sin_addr);
    } else if (ia->ifa_addr->sa_family == AF_INET6) {
      const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(ia->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&a)) {
        in_addr v4;
        // The IPv4 address is the last 4 of the 16 bytes, already in network order.
        std::memcpy(&v4, a.s6_addr + 12, 4);
        it->addresses4.push_back(v4);
      } else {
        it->addresses6.push_back(a);
      }
    }
  }
  ::freeifaddrs(head);
  std::stable_sort(out.begin(), out.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return out;
}

std::vector<Interface> filterInterfaces(const std::vector<Interface>& all, bool useIPv4) {
  std::vector<Interface> out;
  for (const auto& i : all) {
    if (!(i.flags & IFF_UP)) continue;
    // Either flag is enough, because a loopback interface often lacks the multicast flag.
    if (!(i.flags & (IFF_LOOPBACK | IFF_MULTICAST))) continue;
    if (useIPv4 ? i.addresses4.empty() : i.addresses6.empty()) continue;
    out.push_back(i);
  }
  return out;
}

std::set<std::string> getLocalIPs() {
  // A beacon looped back over an interface without a usable source address arrives from the
  // unspecified address; no other machine can send from it.
  std::set<std::string> out = {"localhost", "127.0.0.1", "::1", "0.0.0.0", "::"};
  auto all = listInterfaces();
  // Without a list the fixed texts still serve.
  if (!all) return out;
  // An address A on eth0 with index 2 is stored as A, A%eth0 and A%2, which covers both zone forms
  // that ReadFrom can produce.
  auto add = [&](const Interface& i, const char* ip) {
    out.insert(ip);
    out.insert(std::string(ip) + "%" + i.name);
    out.insert(std::string(ip) + "%" + std::to_string(i.index));
  };
  for (const auto& i : *all) {
    char buf[INET6_ADDRSTRLEN];
    for (const auto& a : i.addresses4) add(i, ::inet_ntop(AF_INET, &a, buf, sizeof buf));
    for (const auto& a : i.addresses6) add(i, ::inet_ntop(AF_INET6, &a, buf, sizeof buf));
  }
  return out;
}

}  // namespace zorv::peerdiscovery
