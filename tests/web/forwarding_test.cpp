// Switching forwarding on and off on a server: the relay addresses it derives, its all-or-nothing
// failures, and the receiving side's own server coming back.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tcp/server.hpp"
#include "web/forwarding.hpp"

namespace zorv::web {
namespace {

using namespace std::chrono_literals;

TEST(DefAddress, FillsThePortAndBracketsIPv6) {
  struct Case {
    std::string in, host, port, joined;
  } cases[] = {
      {"127.0.0.1:9100", "127.0.0.1", "9100", "127.0.0.1:9100"},
      {"relay.example", "relay.example", "9009", "relay.example:9009"},
      {"[::1]:9100", "::1", "9100", "[::1]:9100"},
      {"::1", "::1", "9009", "[::1]:9009"},
  };
  for (auto& c : cases) {
    auto d = defAddress(c.in);
    EXPECT_EQ(d.host, c.host) << c.in;
    EXPECT_EQ(d.port, c.port) << c.in;
    EXPECT_EQ(d.joined, c.joined) << c.in;
  }
  EXPECT_EQ(defAddress("h", "1234").joined, "h:1234");
}

struct ForwardingTest : ::testing::Test {
  std::string root = std::filesystem::temp_directory_path() / ("zorv-fwd-" + std::to_string(::getpid()));
  WebDAVServer server;
  std::shared_ptr<RelayForwarding> fwd = InstallTCPForwarding(server);

  void SetUp() override { std::filesystem::create_directories(root); }
  void TearDown() override {
    server.DisableTCPForwarding();
    (void)server.Stop();
    std::filesystem::remove_all(root);
  }
};

TEST_F(ForwardingTest, RefusesBadRelayAddressesAndChangesNothing) {
  ForwardingSession s{"", "pw", "room", std::vector<uint8_t>(32, 1), false};
  struct Case {
    std::string relay, want;
  } cases[] = {
      {"", "no relay address configured"},
      {"127.0.0.1:abc", "invalid port number abc"},
      {"127.0.0.1:1", "failed to establish all tunnels: failed to establish tunnel 1"},
  };
  s.relayAddress = "127.0.0.1:1";
  s.dataConnections = 4;
  auto multiplexed = fwd->EnableSession(server, s);
  ASSERT_FALSE(multiplexed);
  EXPECT_TRUE(multiplexed.error().contains("multiplexing off")) << multiplexed.error().text();
  s.dataConnections = 1;
  for (auto& c : cases) {
    s.relayAddress = c.relay;
    auto r = fwd->EnableSession(server, s);
    ASSERT_FALSE(r) << c.relay;
    EXPECT_TRUE(r.error().contains(c.want)) << r.error().text();
    EXPECT_FALSE(server.IsTCPForwardingActive());
    EXPECT_FALSE(server.IsRemote());
  }
}

// A base port whose +2 and +3 are free too, below the ephemeral range: a port the kernel hands
// out for an outgoing connection could be taken between this look and the relay's bind.
int freeBaseBelowEphemeral() {
  for (int port = 20000 + static_cast<int>(::getpid() % 8000); port < 32000; port += 7) {
    bool free = true;
    for (int k : {0, 2, 3}) {
      auto l = net::Listen("127.0.0.1:" + std::to_string(port + k));
      if (!l) {
        free = false;
        break;
      }
      (void)(*l)->Close();
    }
    if (free) return port;
  }
  return 0;
}

TEST_F(ForwardingTest, SecondTunnelFailingClosesTheFirstAndNamesTunnel2) {
  // A relay on base + 2 only: the room "-1" opens, "-2" cannot. An ephemeral base could see its
  // + 2 taken by an outgoing connection of a test alongside before the relay binds it.
  int base = freeBaseBelowEphemeral();
  ASSERT_NE(base, 0);
  Ctx ctx = Context::WithCancel(Context::Background());
  std::jthread relay([&] { (void)tcp::RunCtx(ctx, "warn", "127.0.0.1", std::to_string(base + 2), "pw"); });
  for (int i = 0; i < 500 && !net::Dial("127.0.0.1:" + std::to_string(base + 2), 1s); ++i) std::this_thread::sleep_for(10ms);
  ForwardingSession s{"127.0.0.1:" + std::to_string(base), "pw", "room", std::vector<uint8_t>(32, 1), true};
  auto r = fwd->EnableSession(server, s);
  ctx->Cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().contains("failed to establish tunnel 2")) << r.error().text();
  EXPECT_FALSE(server.IsTCPForwardingActive());
}

TEST_F(ForwardingTest, ReceivingSideListensInPlaceOfItsServerAndServesAgainAfter) {
  int basePort = freeBaseBelowEphemeral();
  ASSERT_NE(basePort, 0);
  std::string base = std::to_string(basePort);
  std::vector<bool> states;
  server.SetProxyStateChangeCallback([&](bool remote) { states.push_back(remote); });
  (void)server.Start("127.0.0.1:0", root, false, {});
  ASSERT_TRUE(server.IsActive());

  Ctx ctx = Context::WithCancel(Context::Background());
  int port = std::stoi(base);
  std::vector<std::jthread> relays;
  // However the test ends (a failed assertion returns early), the relays are stopped before
  // their threads are joined.
  struct StopRelays {
    Ctx ctx;
    ~StopRelays() { ctx->Cancel(); }
  } stopRelays{ctx};
  for (int i : {2, 3}) {
    relays.emplace_back([&, i] { (void)tcp::RunCtx(ctx, "warn", "127.0.0.1", std::to_string(port + i), "pw"); });
  }
  for (int i : {2, 3}) {
    bool up = false;
    for (int k = 0; k < 3000 && !(up = net::Dial("127.0.0.1:" + std::to_string(port + i), 1s).has_value()); ++k)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(up) << "no relay listens on port " << port + i;
  }
  // The address ":0" picks a new port for the forwarding listener; the own server has stopped.
  ForwardingSession s{"127.0.0.1:" + base, "pw", "room", std::vector<uint8_t>(32, 1), false};
  auto enabled = fwd->EnableSession(server, s);
  ASSERT_TRUE(enabled) << enabled.error().text();
  EXPECT_TRUE(server.IsTCPForwardingActive());
  EXPECT_TRUE(server.IsRemote());
  EXPECT_FALSE(server.IsActive());
  EXPECT_FALSE(fwd->ListenerAddr().empty());
  auto again = fwd->EnableSession(server, s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "TCP forwarding already active");
  // Moving the listener: a new address is taken; one that cannot be had keeps the old listener.
  std::string first = fwd->ListenerAddr();
  server.UpdateForwardingAddr("127.0.0.1:0");
  EXPECT_NE(fwd->ListenerAddr(), first);
  EXPECT_FALSE(fwd->ListenerAddr().empty());
  server.UpdateForwardingAddr("192.0.2.1:80");
  EXPECT_FALSE(fwd->ListenerAddr().empty());
  EXPECT_EQ(server.Addr(), "127.0.0.1:0");

  server.DisableTCPForwarding();
  ctx->Cancel();
  EXPECT_FALSE(server.IsTCPForwardingActive());
  EXPECT_FALSE(server.IsRemote());
  EXPECT_TRUE(server.IsActive());
  EXPECT_EQ(states, (std::vector<bool>{true, false}));
  server.DisableTCPForwarding();  // off already: nothing happens
  server.UpdateForwardingAddr("127.0.0.1:0");
  EXPECT_TRUE(server.IsActive());
}

}  // namespace
}  // namespace zorv::web
