// The host selects' address list over an injected interface listing.
#include <gtest/gtest.h>

#include "prefs/host_options.hpp"
#include "prefs/prefs.hpp"

namespace zorv::app {
namespace {

// Replaces the machine's interface listing with made-up ones and checks which addresses the host
// selects offer. ListerGuard installs a lister for one scope and hands back an empty one on the
// way out, even when an assertion leaves the test early. The table covers the filtering; the later
// tests let the listing fail and follow the fallback, which dials towards the host in the
// public-ip preference.
struct ListerGuard {
  explicit ListerGuard(HostInterfaceLister l) { setHostInterfaceLister(std::move(l)); }
  ~ListerGuard() { setHostInterfaceLister({}); }
};

HostInterfaceLister fixed(std::vector<HostInterface> ifaces) {
  // Captures the list by value, since the lister is called after this function has returned.
  return [ifaces] { return Result<std::vector<HostInterface>>(ifaces); };
}

TEST(HostSelectOptions, TableOfInterfaceLists) {
  HostInterface lo{"lo", true, std::vector<std::string>{"127.0.0.1", "::1"}};
  HostInterface eth0{"eth0", true, std::vector<std::string>{"192.168.1.5", "fe80::1", "169.254.3.3"}};
  HostInterface eth1{"eth1", true, std::vector<std::string>{"::ffff:10.0.0.7", "2001:db8::5"}};
  HostInterface down{"eth2", false, std::vector<std::string>{"10.9.9.9"}};
  // An error on one interface costs only that interface: case "one" still lists eth0's address.
  HostInterface broken{"eth3", true, std::unexpected(Error("permission denied"))};
  struct Case {
    const char* name;
    std::vector<HostInterface> ifaces;
    std::string first;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"none", {lo, down}, "...", {"..."}},
      {"one", {lo, eth0, broken}, "...", {"...", "192.168.1.5"}},
      {"two", {lo, eth0, eth1}, "...", {"...", "192.168.1.5", "10.0.0.7", "0.0.0.0"}},
      {"two, web host", {eth0, eth1}, "127.0.0.1", {"127.0.0.1", "192.168.1.5", "10.0.0.7"}},
  };
  for (const auto& c : cases) {
    ListerGuard g(fixed(c.ifaces));
    EXPECT_EQ(hostSelectOptions(c.first), c.want) << c.name;
  }
}

TEST(HostSelectOptions, ListingFailureFallsBackToTheDialledAddress) {
  ListerGuard g([] { return Result<std::vector<HostInterface>>(std::unexpected(Error("no netlink"))); });
  // The dial goes towards the public-IP service: a loopback one here, nothing leaves the machine.
  ASSERT_TRUE(prefs().SetString("public-ip", "http://127.0.0.1:1/"));
  auto ips = localIPs();
  ASSERT_TRUE(ips) << ips.error().what();
  EXPECT_EQ(*ips, (std::vector<std::string>{"127.0.0.1"}));
  ASSERT_TRUE(prefs().SetString("public-ip", "http:///"));  // no host: no address, the error stays
  ips = localIPs();
  ASSERT_FALSE(ips);
  EXPECT_TRUE(ips.error().contains("no netlink"));
  // The select swallows the error that localIPs reports and keeps just its first entry.
  EXPECT_EQ(hostSelectOptions("..."), (std::vector<std::string>{"..."}));
  ASSERT_TRUE(prefs().SetString("public-ip", ""));
}

TEST(LocalIPByDial, BadURLsGiveNothing) {
  EXPECT_EQ(localIPByDial("::not a url"), "");
  EXPECT_EQ(localIPByDial("http:///path"), "");
  EXPECT_EQ(localIPByDial("https://127.0.0.1/"), "127.0.0.1");  // 443 implied, nothing sent
}

}  // namespace
}  // namespace zorv::app
