#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "models/models.hpp"

namespace zorv::models {
namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[host]:port" the way relay addresses are written; nullopt when there is
// no port or the host is an IPv6 address without brackets.
std::optional<HostPort> splitHostPort(std::string_view s) {
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return std::nullopt;
    host = s.substr(1, end - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    host = s.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  std::string_view port = s.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

// Results of one lookup race, in arrival order. The eventfd tells the losers to give up.
struct Race {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Result<std::string>> results;
  int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

  ~Race() {
    if (stopFd >= 0) ::close(stopFd);
  }
  void stop() const {
    uint64_t one = 1;
    if (stopFd >= 0 && ::write(stopFd, &one, sizeof one) < 0) {
      // nothing to do: the losers then run to their own limit
    }
  }
};

}  // namespace

Result<std::string> lookup(std::string_view host) {
  if (!UseInternalDNS) {
    LOG_TRACE("Using local DNS to resolve {}", host);
    return localLookupIP(host);
  }
  std::vector<std::string> servers = PublicDNSServers();
  Race race;
  std::string name(host);
  // Declared after the race so the threads are joined before it goes away.
  std::vector<std::jthread> workers;
  workers.reserve(servers.size());
  for (const auto& server : servers) {
    workers.emplace_back([&race, name, server] {
      auto r = remoteLookupIP(name, server, race.stopFd);
      LOG_TRACE("Resolved {} to {} using {}", name, r ? *r : std::string(), server);
      std::lock_guard lock(race.mu);
      race.results.push_back(std::move(r));
      race.cv.notify_one();
    });
  }
  for (size_t taken = 0; taken < servers.size(); taken++) {
    Result<std::string> r;
    {
      std::unique_lock lock(race.mu);
      race.cv.wait(lock, [&] { return !race.results.empty(); });
      r = std::move(race.results.front());
      race.results.pop_front();
    }
    std::string address = r ? *r : std::string();
    LOG_TRACE("Resolved {} to {}", host, address);
    if (!address.empty()) {
      race.stop();
      return address;
    }
  }
  return Failf("failed to resolve {}: all DNS servers exhausted", host);
}

std::string ResolveRelay(std::string_view address) {
  if (address.empty()) return {};
  std::string host(address);
  std::string port = DefaultRelayPort;
  if (auto hp = splitHostPort(address)) {
    host = std::move(hp->host);
    port = std::move(hp->port);
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);  // a bracketed IPv6 address without port
  }
  auto found = lookup(host);
  if (!found) {
    LOG_DEBUG("could not resolve {}: {}", host, found.error());
    return {};
  }
  std::string result = found->find(':') != std::string::npos ? fmt::format("[{}]:{}", *found, port)
                                                             : fmt::format("{}:{}", *found, port);
  LOG_TRACE("Default relay: {}", result);
  return result;
}

}  // namespace zorv::models
