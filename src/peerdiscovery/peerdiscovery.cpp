/*
 * Sends beacons from the calling thread while a listener thread records every accepted datagram in
 * a table keyed by source host. Both threads share one heap-allocated State: mu guards the table,
 * and the atomic exit flag carries the end of the run. The beacon loop ends on the peer limit, the
 * time limit or StopChan; the table is then copied into the result. Ownership of the same State
 * moves into the returned PeerDiscovery, whose sweeper thread keeps dropping hosts that have gone
 * quiet.
 */
#include "peerdiscovery/peerdiscovery.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <map>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "base/log.hpp"
#include "peerdiscovery/interfaces.hpp"
#include "peerdiscovery/packet_conn.hpp"

namespace zorv::peerdiscovery {
namespace {

using Steady = std::chrono::steady_clock;
using System = std::chrono::system_clock;

// Big enough for any datagram the group can carry; longer ones are cut.
constexpr size_t kReadBuffer = 66507;
constexpr int kMulticastTTL = 2;

// Staleness is measured on the steady clock, so setting the system time cannot expire a peer; the
// wall time is kept only for LostPeer. The metadata pointer is shared with the run's results, so
// NotifyLost hands back the object the caller may have filled.
struct PeerState {
  std::string Address;
  Steady::time_point lastSeen;
  System::time_point lastSeenWall;
  std::string lastPayload;
  std::shared_ptr<Metadata> metadata;
};

// Both pointers view the same zeroed storage, and the address family is set only after a
// successful parse. The port is narrowed unchecked (70000 would become 4464), so initialize tests
// the range before it stores the result.
std::optional<sockaddr_storage> parseGroup(const std::string& text, int port) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    return ss;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    return ss;
  }
  return std::nullopt;
}

std::string listenAddress(const Settings& s) {
  // A colon marks an IPv6 group, whose brackets keep the port separable: "ff02::c" and "9999" give
  // "[ff02::c]:9999".
  if (s.MulticastAddress.find(':') != std::string::npos) return fmt::format("[{}]:{}", s.MulticastAddress, s.Port);
  return fmt::format("{}:{}", s.MulticastAddress, s.Port);
}

// A view, not a copy: the string must outlive the span.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string Discovered::String() const { return fmt::format("address: {}, payload: {}", Address, Payload); }

struct PeerDiscovery::State {
  Settings settings;
  int portNum = 0;
  sockaddr_storage multicastAddressNumbers{};

  mutable std::shared_mutex mu;
  std::map<std::string, PeerState> received;
  std::atomic<bool> exit{false};

  // The sweeper outlives the run until StopChan ends or this state goes away.
  std::mutex sweepMu;
  // The _any variant is needed because only it can wait with a stop_token.
  std::condition_variable_any sweepCv;
  uint64_t stopCallback = 0;
  // Must stay the last member: it is destroyed first, so the thread is joined while the mutexes,
  // condition variable and table it uses still exist.
  std::jthread sweeper;

  bool ipv4() const { return settings.IPVersion == IPv4; }
  // Takes mu itself, so a caller must not hold it. Hosts count, not datagrams: three from one host
  // leave a Limit of 2 unreached.
  bool limitReached() const {
    std::shared_lock lock(mu);
    return settings.Limit > 0 && static_cast<int>(received.size()) >= settings.Limit;
  }

  void broadcast(NetPacketConn& conn, const std::vector<Interface>& ifaces) {
    std::string payload = settings.PayloadFunc ? settings.PayloadFunc() : settings.Payload;
    for (const auto& ifi : ifaces) {
      // Without the skip, the beacon would leave through the interface selected before this one.
      if (!conn.SetMulticastInterface(ifi)) continue;
      (void)conn.SetMulticastTTL(kMulticastTTL);
      (void)conn.WriteTo(bytes(payload), multicastAddressNumbers);  // write errors are expected on some links
    }
  }

  void listen(NetPacketConn& conn);
  void gc();
  void startSweeper();
};

void PeerDiscovery::State::listen(NetPacketConn& conn) {
  std::chrono::nanoseconds timeLimit;
  bool allowSelf;
  std::function<void(const Discovered&)> notify;
  {
    std::shared_lock lock(mu);
    timeLimit = settings.TimeLimit;
    allowSelf = settings.AllowSelf;
    notify = settings.Notify;
  }
  std::set<std::string> self = getLocalIPs();
  auto all = listInterfaces();
  if (!all) return;
  // Covers the unfiltered list, including interfaces newPeerDiscovery has already joined, so a
  // failed join is ignored.
  for (const auto& ifi : *all) (void)conn.JoinGroup(ifi, multicastAddressNumbers);
  auto start = Steady::now();

  std::vector<uint8_t> buf(kReadBuffer);
  for (;;) {
    auto d = conn.ReadFrom(buf);
    if (!d) return;
    // Own beacons also skip the end checks below; Close() still ends the loop through a failed
    // read.
    if (!allowSelf && self.contains(d->host)) continue;
    std::string payload(reinterpret_cast<const char*>(buf.data()), d->size);
    {
      std::unique_lock lock(mu);
      // A known host keeps its entry and metadata; only the times and the payload are renewed.
      auto [it, fresh] = received.try_emplace(d->host);
      PeerState& p = it->second;
      if (fresh) {
        p.Address = d->host;
        p.metadata = std::make_shared<Metadata>();
      }
      p.lastSeen = Steady::now();
      p.lastSeenWall = System::now();
      p.lastPayload = payload;
    }
    if (notify) notify(Discovered{d->host, payload, nullptr});
    if (limitReached() || exit.load() || (timeLimit.count() > 0 && Steady::now() - start > timeLimit)) return;
  }
}

void PeerDiscovery::State::gc() {
  std::unique_lock lock(mu);
  auto now = Steady::now();
  for (auto it = received.begin(); it != received.end();) {
    // With a Delay of 1 s a host is stale after more than 4 s of silence; as sweeps are 2 s apart,
    // it is dropped roughly 4 to 6 s after its last datagram.
    if (now - it->second.lastSeen > 4 * settings.Delay) {
      const PeerState& p = it->second;
      if (settings.NotifyLost) settings.NotifyLost(LostPeer{p.Address, p.lastSeenWall, p.lastPayload, p.metadata});
      it = received.erase(it);
    } else {
      ++it;
    }
  }
}

void PeerDiscovery::State::startSweeper() {
  sweeper = std::jthread([this](std::stop_token st) {
    // An exception leaving a thread function would terminate the process.
    try {
      gc();
      for (;;) {
        {
          std::unique_lock lock(sweepMu);
          // The predicate is always false, so spurious wake-ups are ignored and only the timeout
          // or a stop request ends the wait.
          sweepCv.wait_for(lock, st, 2 * settings.Delay, [] { return false; });
        }
        if (st.stop_requested()) return;
        gc();
      }
    } catch (const std::exception& e) {
      LOG_ERROR("panic: {}", e.what());
    }
  });
  // A stop_source is shared state: the callback stays safe even after the sweeper is gone.
  stopCallback = settings.StopChan->OnCancel([src = sweeper.get_stop_source()]() mutable { src.request_stop(); });
}

PeerDiscovery::PeerDiscovery(std::unique_ptr<State> state) : state_(std::move(state)) {}

PeerDiscovery::~PeerDiscovery() {
  // The caller may hold StopChan longer than this object lives, so the registration is removed
  // here.
  if (state_->stopCallback) state_->settings.StopChan->RemoveCallback(state_->stopCallback);
  // The jthread member requests stop and joins.
}

const Settings& PeerDiscovery::settings() const { return state_->settings; }

std::string PeerDiscovery::ListenAddress() const { return listenAddress(state_->settings); }

namespace {

// Defaults in their documented order; then the group and the port are parsed.
Result<std::unique_ptr<PeerDiscovery::State>> initialize(const Settings& given) {
  auto st = std::make_unique<PeerDiscovery::State>();
  // Declared after st, so an early return unlocks the mutex before the state holding it is freed.
  std::unique_lock lock(st->mu);
  Settings& s = st->settings;
  s = given;
  if (s.Port.empty()) s.Port = kDefaultPort;
  // Settled before the group, whose default depends on it.
  if (s.IPVersion == peerdiscovery::IPVersion{}) s.IPVersion = IPv4;
  if (s.MulticastAddress.empty()) s.MulticastAddress = s.IPVersion == IPv4 ? kDefaultGroup4 : kDefaultGroup6;
  if (s.Payload.empty()) s.Payload = "hi";
  if (s.Delay.count() <= 0) s.Delay = std::chrono::seconds(1);
  // Only an exact zero is replaced; a negative limit stays and fails the later "> 0" tests, which
  // leaves the run untimed.
  if (s.TimeLimit.count() == 0) s.TimeLimit = std::chrono::seconds(10);
  if (!s.StopChan) s.StopChan = Context::WithCancel(Context::Background());

  int port = 0;
  auto [end, ec] = std::from_chars(s.Port.data(), s.Port.data() + s.Port.size(), port);
  // The whole text must be used up: "99x" parses as 99 but stops before the end, and "-1" fails
  // the range.
  bool portOk = ec == std::errc() && end == s.Port.data() + s.Port.size() && port >= 0 && port <= 65535;
  auto group = parseGroup(s.MulticastAddress, port);
  if (!group) return Failf("multicast address {} could not be converted to an IP", s.MulticastAddress);
  if (!portOk) return Failf("invalid port {:?}", s.Port);
  st->portNum = port;
  st->multicastAddressNumbers = *group;
  lock.unlock();
  return st;
}

}  // namespace

Result<RunResult> newPeerDiscovery(const Settings& given) {
  std::unique_ptr<PeerDiscovery::State> owned = TRY(initialize(given));
  PeerDiscovery::State& st = *owned;
  const Settings& s = st.settings;  // read-only from here on

  auto all = TRY(listInterfaces());
  std::vector<Interface> ifaces = filterInterfaces(all, st.ipv4());
  if (ifaces.empty()) return Fail("no multicast interface found");

  if (s.IPVersion != IPv4 && s.IPVersion != IPv6) {
    return Failf("listen udp{}: unknown network udp{}", static_cast<int>(s.IPVersion), static_cast<int>(s.IPVersion));
  }
  // An IPv6 group with IPVersion left unset ends here, since the version has defaulted to IPv4.
  if ((st.multicastAddressNumbers.ss_family == AF_INET) != st.ipv4()) {
    return Failf("listen udp{} {}: address family mismatch", static_cast<int>(s.IPVersion),
                 listenAddress(s));
  }
  NetPacketConn conn = TRY(NetPacketConn::Listen(st.ipv4(), st.multicastAddressNumbers));
  for (const auto& ifi : ifaces) (void)conn.JoinGroup(ifi, st.multicastAddressNumbers);

  // Started before the first beacon, so quick answers to it find a reader.
  std::jthread listener([&st, &conn] {
    try {
      st.listen(conn);
    } catch (const std::exception& e) {
      LOG_ERROR("panic: {}", e.what());
    }
  });
  // Whatever happens below, the listener is woken and joined before the socket goes.
  struct Closer {
    NetPacketConn& conn;
    std::jthread& t;
    ~Closer() {
      conn.Close();
      if (t.joinable()) t.join();
    }
  } closer{conn, listener};

  auto start = Steady::now();
  auto nextTick = start + s.Delay;
  for (;;) {
    if (st.limitReached()) st.exit = true;
    if (!s.DisableBroadcast) st.broadcast(conn, ifaces);
    auto now = Steady::now();
    // With a Delay of 1 s, a first pass that takes 2.5 s moves the next tick from 1 s to 3.5 s.
    if (nextTick <= now) nextTick = now + s.Delay;  // a slow pass drops ticks, it does not queue them
    if (s.StopChan->WaitFor(nextTick - now)) st.exit = true;
    nextTick += s.Delay;
    // Tested only after a wait, so a run can pass its limit by up to about one Delay: 4 s ticks
    // with a 10 s limit end at 12 s.
    if (st.exit || (s.TimeLimit.count() > 0 && Steady::now() - start > s.TimeLimit)) break;
  }
  if (!s.DisableBroadcast) st.broadcast(conn, ifaces);

  RunResult result;
  {
    // The listener may still be writing; closer joins it only when this function returns.
    std::shared_lock lock(st.mu);
    for (const auto& [host, p] : st.received) result.peers.push_back(Discovered{p.Address, p.lastPayload, p.metadata});
  }
  // The thread captures the State's address, which stays valid because the next line moves only
  // the owning pointer.
  st.startSweeper();
  result.discovery = std::make_unique<PeerDiscovery>(std::move(owned));
  return result;
}

Result<std::vector<Discovered>> Discover(const Settings& settings) {
  RunResult run = TRY(newPeerDiscovery(settings));
  // The peers are moved out before run is destroyed, which stops and joins the sweeper.
  return std::move(run.peers);
}

}  // namespace zorv::peerdiscovery
