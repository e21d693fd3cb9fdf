// Local peer discovery: beacons to a UDP multicast group at a fixed interval while listening on
// the same group, collecting every other machine heard with the last payload it sent. Payloads
// are opaque bytes here. A run happens only when Discover is called and blocks until a peer
// count, a time limit or the stop signal ends it.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::peerdiscovery {

enum class IPVersion : uint8_t { IPv4 = 4, IPv6 = 6 };
inline constexpr IPVersion IPv4 = IPVersion::IPv4;
inline constexpr IPVersion IPv6 = IPVersion::IPv6;

// Free for the caller; every peer entry gets its own, empty one.
struct Metadata {
  std::any Data;
};

struct Discovered {
  std::string Address;  // source host without port; an IPv6 link-local one keeps "%zone"
  std::string Payload;  // the last datagram from that host
  std::shared_ptr<peerdiscovery::Metadata> Metadata;

  // "address: %s, payload: %s", for debug logs.
  std::string String() const;
};

struct LostPeer {
  std::string Address;
  std::chrono::system_clock::time_point LastSeen;
  std::string LastPayload;
  std::shared_ptr<peerdiscovery::Metadata> Metadata;
};

inline const std::string kDefaultPort = "9999";
inline const std::string kDefaultGroup4 = "239.255.255.250";
inline const std::string kDefaultGroup6 = "ff02::c";

// Zero and empty fields take the defaults noted.
struct Settings {
  int Limit = 0;                                  // distinct peers that end the run; <= 0: none
  std::string Port;                               // "9999"
  std::string MulticastAddress;                   // 239.255.255.250 (IPv4) or ff02::c (IPv6)
  std::string Payload;                            // "hi"
  std::function<std::string()> PayloadFunc;       // when set, asked before every beacon
  std::chrono::nanoseconds Delay{0};              // beacon interval, 1 s
  std::chrono::nanoseconds TimeLimit{0};          // 10 s; negative: no time limit
  Ctx StopChan;                                   // cancelling it ends the run (and the sweeper)
  bool AllowSelf = false;                         // keep beacons from this machine's addresses
  bool DisableBroadcast = false;                  // listen only
  peerdiscovery::IPVersion IPVersion{};           // IPv4
  std::function<void(const Discovered&)> Notify;  // every accepted datagram, outside the lock
  std::function<void(const LostPeer&)> NotifyLost;  // every stale peer, under the table lock
};

// One run. After the run only its sweeper lives on, dropping stale peers (NotifyLost) until
// StopChan is cancelled or this object is destroyed.
class PeerDiscovery {
 public:
  ~PeerDiscovery();
  PeerDiscovery(const PeerDiscovery&) = delete;
  PeerDiscovery& operator=(const PeerDiscovery&) = delete;

  const Settings& settings() const;
  // "group:port", or "[group]:port" for an IPv6 group.
  std::string ListenAddress() const;

  struct State;
  explicit PeerDiscovery(std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
};

struct RunResult {
  std::unique_ptr<PeerDiscovery> discovery;
  std::vector<Discovered> peers;  // each host once, in no defined order
};

// The whole run; fails before any beacon on a bad group or port, when no interface fits, or
// when the socket cannot be opened.
Result<RunResult> newPeerDiscovery(const Settings& settings = {});
// Same, keeping only the peers (the sweeper ends with the call).
Result<std::vector<Discovered>> Discover(const Settings& settings = {});

}  // namespace zorv::peerdiscovery

template <>
struct fmt::formatter<zorv::peerdiscovery::Discovered> : fmt::formatter<std::string> {
  auto format(const zorv::peerdiscovery::Discovered& d, format_context& ctx) const {
    return fmt::formatter<std::string>::format(d.String(), ctx);
  }
};
