// This machine's addresses as the engine needs them: its public address (by a plain-HTTP lookup),
// the outgoing interface's address, every interface address, whether an address is local, and a
// scan for free ports.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::net {

// Plain-HTTP lookup service answering with the caller's IPv4 address as text. Setting:
// ZORV_PUBLIC_IP_URL at first use, the setter at any time ("http://host[:port]/path"); the default
// is a placeholder.
std::string PublicIPService();
void SetPublicIPService(std::string url);
// True for an address under the reserved example domains or ".invalid": a placeholder that stands
// for a service not configured, and is never contacted.
bool IsPlaceholderService(std::string_view url);
// The whole body of one GET to PublicIPService(), trimmed, whatever the HTTP status; fails at once,
// without any connection, while the service is a placeholder (the default).
Result<std::string> PublicIP();

// The address a UDP socket is "connected" to so the system picks the outgoing interface (nothing
// is sent). Setting: ZORV_LOCAL_IP_TARGET at first use, the setter at any time.
std::string LocalIPTarget();
void SetLocalIPTarget(std::string ipv4);
// The outgoing interface's address; empty (logged at error level) on failure.
std::string LocalIP();

// Every non-loopback IPv4 interface address, in listing order.
Result<std::vector<std::string>> GetLocalIPs();

// True for text holding "127.0.0.1", or a host:port whose host is loopback, link-local or private.
bool IsLocalIP(std::string_view address);

// Ports from first upward (at most 200 tried) where a TCP connection to host fails within 100 ms,
// until count are found.
std::vector<int> FindOpenPorts(const std::string& host, int first, int count);

}  // namespace zorv::net
