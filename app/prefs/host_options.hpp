// This machine's IPv4 addresses for the host selects: the local relay's row in Settings ("..."
// first) and the web server's host (first "127.0.0.1").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace zorv::app {

// One network interface as the address list sees it; addresses are IP texts of either family.
struct HostInterface {
  std::string name;
  bool up = false;
  Result<std::vector<std::string>> addresses = std::vector<std::string>{};
};
using HostInterfaceLister = std::function<Result<std::vector<HostInterface>>()>;
// Replaces the system's interface listing (tests); an empty function puts the system's back.
void setHostInterfaceLister(HostInterfaceLister lister);

// The IPv4 addresses (IPv4-mapped ones too) of interfaces that are up, neither loopback nor
// link-local, in listing order. When the interfaces cannot be listed, the address the system
// would use towards the public-IP service alone, or the listing error when that fails too.
Result<std::vector<std::string>> localIPs();
// The local address of a UDP socket "connected" towards the URL's host and port (nothing is
// sent); empty, logged, on any failure.
std::string localIPByDial(const std::string& url);

// first, then localIPs() (an error is logged and adds nothing); "0.0.0.0" at the end when first
// is "..." and at least two addresses were found.
std::vector<std::string> hostSelectOptions(const std::string& first);

}  // namespace zorv::app
