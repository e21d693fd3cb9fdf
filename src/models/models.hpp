// Relay defaults and relay host resolution. Relay names can be resolved either by the system or,
// where its resolution is unreliable or censored, by asking a list of public DNS resolvers at
// once and taking the first answer.
#pragma once

#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace zorv::models {

inline const std::string DefaultRelayPort = "9009";
inline const std::string DefaultRelayPassword = "mirt907";

// Resolve relay names through PublicDNSServers() instead of the system resolver. Written at start
// (Init) and by the graphical mode before each transfer.
inline std::atomic<bool> UseInternalDNS{false};

// The default public relay hosts (IPv4 and IPv6), without port. Settings: ZORV_DEFAULT_RELAY and
// ZORV_DEFAULT_RELAY6 override the built-in names at first use, the setters at any time.
std::string DefaultRelayAddress();
std::string DefaultRelayAddress6();
void SetDefaultRelayAddress(std::string host);
void SetDefaultRelayAddress6(std::string host);

// The resolvers asked when UseInternalDNS is on: "1.2.3.4" or "[2001:db8::1]", port 53 implied,
// or with an explicit ":port". ZORV_DNS_SERVERS (comma-separated) overrides the built-in list at
// first use; the setter at any time.
std::vector<std::string> PublicDNSServers();
void SetPublicDNSServers(std::vector<std::string> servers);

// Start-up, once per process before any transfer: log level "info" to standard error, then the
// "--internal-dns" argument scan and the "internal-dns" marker file in the configuration folder.
void Init(std::span<const std::string> args);
void Init(int argc, const char* const* argv);
inline constexpr std::string_view kInternalDNSMarker = "internal-dns";

// "host[:port]" -> "ip:port" ("[ip6]:port"); the port defaults to DefaultRelayPort. Empty when
// the address is empty or its host does not resolve.
std::string ResolveRelay(std::string_view address);

// One address for host: the built-in resolvers when UseInternalDNS is on, else the system's.
Result<std::string> lookup(std::string_view host);

inline constexpr std::chrono::milliseconds kLookupLimit{500};

// One lookup through the system resolver, bounded by kLookupLimit.
Result<std::string> localLookupIP(std::string_view host);
// One lookup through our own resolver, talking only to server (see PublicDNSServers for the
// form), bounded by kLookupLimit. A and AAAA are asked together; an IPv4 answer is preferred.
// cancelFd, when not -1, is polled too: once readable the lookup gives up at once.
Result<std::string> remoteLookupIP(std::string_view host, std::string_view server, int cancelFd = -1);

}  // namespace zorv::models
