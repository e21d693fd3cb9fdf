// Every run here happens on a thread moved into a network namespace of its own, so beacons never
// leave this test (namespaces are per thread on Linux; the run's threads inherit it).
#include "peerdiscovery/peerdiscovery.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace zorv::peerdiscovery {
namespace {

using namespace std::chrono_literals;

// Loopback addresses have host scope, so beacons out of lo would carry no source address; the
// namespace's lo gets a second address for them, like the address of a real interface.
constexpr const char* kHostAddress = "10.251.0.1";

void bringUpLoopback() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  ASSERT_EQ(::ioctl(fd, SIOCGIFFLAGS, &ifr), 0);
  ifr.ifr_flags |= IFF_UP;
  ASSERT_EQ(::ioctl(fd, SIOCSIFFLAGS, &ifr), 0) << std::strerror(errno);
  ifreq alias{};
  std::strcpy(alias.ifr_name, "lo:1");
  auto* sin = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  sin->sin_family = AF_INET;
  ::inet_pton(AF_INET, kHostAddress, &sin->sin_addr);
  ASSERT_EQ(::ioctl(fd, SIOCSIFADDR, &alias), 0) << std::strerror(errno);
  ::close(fd);
}

// Runs fn on a thread in a fresh network namespace, loopback up or (as created) down.
template <class F>
auto inPrivateNetwork(bool loopbackUp, F fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto result = task.get_future();
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root: " << std::strerror(errno);
    if (loopbackUp) bringUpLoopback();
    task();
  }).join();
  return result.get();
}

Settings quick(IPVersion v = IPv4) {
  Settings s;
  s.IPVersion = v;
  s.Delay = 20ms;
  s.AllowSelf = true;
  return s;
}

TEST(PeerDiscovery, FailsBeforeAnyBeacon) {
  struct Case {
    const char* what;
    bool loopbackUp;
    Settings settings;
    std::string err;
  };
  Settings badPort = quick();
  badPort.Port = "abc";
  Settings badGroup = quick();
  badGroup.MulticastAddress = "not-an-ip";
  Settings wrongFamily = quick(IPv6);
  wrongFamily.MulticastAddress = "239.255.255.250";
  Settings badVersion = quick();
  badVersion.IPVersion = static_cast<IPVersion>(5);
  std::vector<Case> cases = {
      {"port is no number", true, badPort, "invalid port \"abc\""},
      {"group is no IP", true, badGroup, "multicast address not-an-ip could not be converted to an IP"},
      {"only interface down", false, quick(), "no multicast interface found"},
      {"no IPv6 address anywhere", false, quick(IPv6), "no multicast interface found"},
      {"IP version 5", true, badVersion, "listen udp5: unknown network udp5"},
      {"IPv4 group on an IPv6 run", true, wrongFamily, "listen udp6 239.255.255.250:9999: address family mismatch"},
  };
  for (const auto& c : cases) {
    auto r = inPrivateNetwork(c.loopbackUp, [&] { return Discover(c.settings); });
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.err) << c.what;
  }
}

// A stop signal that has already fired gives a run of one pass: defaults filled in, the group
// joined, the beacon and the final beacon sent.
TEST(PeerDiscovery, DefaultsFilledIn) {
  for (IPVersion v : {IPv4, IPv6}) {
    auto r = inPrivateNetwork(true, [&] {
      Settings s;
      s.IPVersion = v;
      s.StopChan = Context::WithCancel(Context::Background());
      s.StopChan->Cancel();
      return newPeerDiscovery(s);
    });
    ASSERT_TRUE(r) << r.error().text();
    const Settings& s = r->discovery->settings();
    EXPECT_EQ(s.Port, "9999");
    EXPECT_EQ(s.Payload, "hi");
    EXPECT_EQ(s.Delay, 1s);
    EXPECT_EQ(s.TimeLimit, 10s);
    EXPECT_EQ(r->discovery->ListenAddress(), v == IPv4 ? "239.255.255.250:9999" : "[ff02::c]:9999");
  }
}

// A run with a peer limit of 1 ends once it heard that peer.
TEST(PeerDiscovery, PeerLimitEndsTheRun) {
  auto r = inPrivateNetwork(true, [] {
    Settings s = quick();
    s.Limit = 1;
    s.TimeLimit = -1s;
    s.Payload = "ok";
    return Discover(s);
  });
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Address, kHostAddress);
  EXPECT_EQ((*r)[0].String(), fmt::format("address: {}, payload: ok", kHostAddress));
  EXPECT_NE((*r)[0].Metadata, nullptr);
}

// Two runs on one machine: without AllowSelf neither sees the other; with it both hear one host
// (two source ports, one peer) carrying one of the two payloads.
TEST(PeerDiscovery, OwnMachineIsNotAPeer) {
  for (bool allowSelf : {false, true}) {
    auto results = inPrivateNetwork(true, [&] {
      auto run = [&](std::string payload) {
        Settings s = quick();
        s.AllowSelf = allowSelf;
        s.Payload = std::move(payload);
        s.TimeLimit = 300ms;
        return Discover(s);
      };
      auto other = std::async(std::launch::async, run, "second");
      auto mine = run("first");
      return std::pair(std::move(mine), other.get());
    });
    for (const auto& r : {results.first, results.second}) {
      ASSERT_TRUE(r) << r.error().text();
      if (!allowSelf) {
        EXPECT_TRUE(r->empty());
        continue;
      }
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].Address, kHostAddress);
      EXPECT_TRUE((*r)[0].Payload == "first" || (*r)[0].Payload == "second") << (*r)[0].Payload;
    }
  }
}

// No time limit and no peer limit: only the stop signal ends the run. The entry holds the latest
// payload of PayloadFunc heard before the run ended.
TEST(PeerDiscovery, StopSignalEndsAnOpenRun) {
  auto number = [](const std::string& payload) { return std::stoi(payload.substr(payload.find(' ') + 1)); };
  auto r = inPrivateNetwork(true, [&] {
    Settings s = quick();
    s.TimeLimit = -1s;
    s.StopChan = Context::WithCancel(Context::Background());
    std::mutex mu;
    int sent = 0;
    int atStop = 0;
    s.PayloadFunc = [&] {
      std::lock_guard lock(mu);
      return fmt::format("beacon {}", ++sent);
    };
    s.Notify = [&, stop = s.StopChan](const Discovered& d) {
      std::lock_guard lock(mu);
      if (number(d.Payload) == 3 && !atStop) {
        atStop = 3;
        stop->Cancel();
      }
    };
    auto peers = Discover(s);
    std::lock_guard lock(mu);
    return std::tuple(std::move(peers), atStop, sent);
  });
  auto& [peers, atStop, sent] = r;
  ASSERT_TRUE(peers) << peers.error().text();
  EXPECT_EQ(atStop, 3);
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_GE(number((*peers)[0].Payload), 3) << (*peers)[0].Payload;
  EXPECT_GE(sent, 4);  // the final beacon still goes out after the stop
}

TEST(PeerDiscovery, SweeperDropsStalePeersUntilStopped) {
  std::promise<LostPeer> lost;
  auto r = inPrivateNetwork(true, [&] {
    Settings s = quick();
    s.Limit = 1;
    s.StopChan = Context::WithCancel(Context::Background());
    s.NotifyLost = [&, once = std::make_shared<std::once_flag>()](const LostPeer& p) {
      std::call_once(*once, [&] { lost.set_value(p); });
    };
    return newPeerDiscovery(s);
  });
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->peers.size(), 1u);
  // Nothing beacons any more, so the sweeper must report the peer as lost.
  LostPeer p = lost.get_future().get();
  EXPECT_EQ(p.Address, kHostAddress);
  EXPECT_EQ(p.LastPayload, "hi");
  EXPECT_EQ(p.Metadata, r->peers[0].Metadata);
  r->discovery->settings().StopChan->Cancel();
  r->discovery.reset();  // joins the sweeper, which the stop signal already ended
}

}  // namespace
}  // namespace zorv::peerdiscovery
