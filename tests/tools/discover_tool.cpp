// Runs one local discovery from the command line and prints the peers found as a JSON array of
// {"address", "payload"}, so end-to-end tests can drive discovery in network namespaces.
#include <cstdio>
#include <iostream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "peerdiscovery/peerdiscovery.hpp"

// Exits 0 even when no peer answers, since an empty result still prints as []; only an error from
// Discover gives 1. On bad arguments or --help, CLI11_PARSE returns from here itself with its own
// status.
int main(int argc, char** argv) {
  using namespace zorv::peerdiscovery;
  CLI::App app{"zorv discovery driver"};
  // These three are plain numbers for the parser and are converted into the settings below.
  // Options bound straight to s keep the defaults of Settings when not given.
  int ipVersion = 4;
  int delayMs = 20;
  int timeLimitMs = 1000;
  Settings s;
  app.add_option("--ip", ipVersion, "IP version (4 or 6)")->check(CLI::IsMember({4, 6}));
  app.add_option("--payload", s.Payload, "beacon payload");
  app.add_option("--limit", s.Limit, "peer count that ends the run");
  app.add_option("--port", s.Port, "UDP port");
  app.add_option("--group", s.MulticastAddress, "multicast group");
  app.add_option("--delay-ms", delayMs, "beacon interval");
  app.add_option("--time-limit-ms", timeLimitMs, "run length (negative: none)");
  app.add_flag("--allow-self", s.AllowSelf, "keep this machine's own beacons");
  app.add_flag("--listen-only", s.DisableBroadcast, "send no beacons");
  CLI11_PARSE(app, argc, argv);
  s.IPVersion = ipVersion == 6 ? IPv6 : IPv4;
  s.Delay = std::chrono::milliseconds(delayMs);
  s.TimeLimit = std::chrono::milliseconds(timeLimitMs);

  auto peers = Discover(s);
  if (!peers) {
    std::fprintf(stderr, "discovery failed: %s\n", peers.error().what());
    return 1;
  }
  // Made an array explicitly: a default json value would print as null when the loop adds nothing.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& p : *peers) out.push_back({{"address", p.Address}, {"payload", p.Payload}});
  std::cout << out.dump() << std::endl;
  return 0;
}
