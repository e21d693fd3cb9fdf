/*
 * Keeps the process-wide relay hosts and resolver list behind one mutex. The first getter or
 * setter called builds the single Settings object and reads the environment then; later changes to
 * the environment have no effect. Getters return copies, so a caller can keep using its value
 * while a setter replaces the stored one.
 */
#include <cstdlib>
#include <mutex>

#include "base/log.hpp"
#include "models/models.hpp"

namespace zorv::models {
namespace {

// Built-in defaults; every one is a setting so tests and private deployments point elsewhere.
constexpr std::string_view kRelayHost = "relay.zorv.io";
constexpr std::string_view kRelayHost6 = "relay6.zorv.io";

// Five public resolver operators, ten IPv4 and eight IPv6 addresses; order carries no meaning.
const std::vector<std::string> kPublicDNSServers = {
    "1.1.1.1", "1.0.0.1", "8.8.8.8", "8.8.4.4", "9.9.9.9", "149.112.112.112",
    "208.67.222.222", "208.67.220.220", "94.140.14.14", "94.140.15.15",
    "[2606:4700:4700::1111]", "[2606:4700:4700::1001]", "[2001:4860:4860::8888]",
    "[2001:4860:4860::8844]", "[2620:fe::fe]", "[2620:fe::9]", "[2620:119:35::35]",
    "[2620:119:53::53]",
};

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

// Trims spaces and drops empty items: "a, ,b," gives "a" and "b".
std::vector<std::string> splitList(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    // Without a comma, find returns npos; the min turns that into the rest of the string.
    size_t comma = std::min(s.find(','), s.size());
    std::string_view item = s.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    // Clamped because the last item has no comma to step over, and remove_prefix must not go past
    // the end.
    s.remove_prefix(std::min(comma + 1, s.size()));
  }
  return out;
}

struct Settings {
  std::mutex mu;
  std::string relay = envOr("ZORV_DEFAULT_RELAY", kRelayHost);
  std::string relay6 = envOr("ZORV_DEFAULT_RELAY6", kRelayHost6);
  // May copy kPublicDNSServers, so the first use must come after this file's globals are
  // initialised.
  std::vector<std::string> servers = [] {
    const char* v = std::getenv("ZORV_DNS_SERVERS");
    return v && *v ? splitList(v) : kPublicDNSServers;
  }();
};

// The language runs a local static's initialiser once even when threads race here, so the mutex
// inside it is ready before anyone locks it.
Settings& settings() {
  static Settings s;
  return s;
}

}  // namespace

std::string DefaultRelayAddress() {
  std::lock_guard lock(settings().mu);
  return settings().relay;
}

std::string DefaultRelayAddress6() {
  std::lock_guard lock(settings().mu);
  return settings().relay6;
}

void SetDefaultRelayAddress(std::string host) {
  std::lock_guard lock(settings().mu);
  settings().relay = std::move(host);
}

void SetDefaultRelayAddress6(std::string host) {
  std::lock_guard lock(settings().mu);
  settings().relay6 = std::move(host);
}

std::vector<std::string> PublicDNSServers() {
  std::lock_guard lock(settings().mu);
  // The copy is made before the lock is released.
  return settings().servers;
}

void SetPublicDNSServers(std::vector<std::string> servers) {
  std::lock_guard lock(settings().mu);
  settings().servers = std::move(servers);
}

}  // namespace zorv::models
