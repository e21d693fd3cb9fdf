/*
 * Runs one relay per port in a single process: the first port on the calling thread, the others on
 * threads of their own. The first relay alone gets the banner, a comma-separated list of the other
 * ports. All share one context, which is cancelled as soon as the first relay ends.
 */
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/context.hpp"
#include "base/log.hpp"
#include "cli/app.hpp"
#include "cli/cli.hpp"
#include "cli/engine.hpp"

namespace zorv::cli {
namespace {

// Empty parts are kept: "9009,,9010" gives three entries, and an empty string gives one empty
// entry.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t e = s.find(sep, b);
    out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> RelayPorts(const Values& v) {
  if (v.IsSet("ports")) return split(v.String("ports"), ',');
  int base = v.Int("port");
  if (base == 0) base = 9009;
  int n = v.Int("transfers");
  if (n == 0) n = 4;
  std::vector<std::string> ports;
  // With both defaults this gives 9009 to 9012.
  for (int i = 0; i < n; ++i) ports.push_back(std::to_string(base + i));
  return ports;
}

Result<> RelayAction(const Values& v) {
  LOG_INFO("starting zorv relay version {}", VersionText());
  std::string level = v.Bool("debug") ? "debug" : "info";
  std::vector<std::string> ports = RelayPorts(v);
  if (ports.size() < 2) {
    return Fail("relay requires at least two ports; specify --ports with two or more ports or set --transfers to 2+");
  }
  std::string banner;
  for (size_t i = 1; i < ports.size(); ++i) banner += (i > 1 ? "," : "") + ports[i];
  std::string host = v.String("host");
  std::string password = DeterminePass(v);

  // Bound to the application's context: an interrupt stops every port at once.
  Ctx ctx = Context::WithCancel(AppContext());
  CancelOnExit stopAll(ctx);
  std::vector<std::jthread> dataRelays;
  for (size_t i = 1; i < ports.size(); ++i) {
    // Captured by copy, so each thread keeps its own i and strings.
    dataRelays.emplace_back([=] {
      Result<> r = CurrentEngine().Relay(ctx, level, host, ports[i], password, {});
      if (!r && !ctx->Done()) {
        // A data port that cannot serve leaves the relay half working: better stop at once.
        std::fprintf(stderr, "%s\n", r.error().text().c_str());
        std::fflush(stderr);
        ::_exit(2);
      }
    });
  }
  Result<> r = CurrentEngine().Relay(ctx, level, host, ports[0], password, banner);
  // Needed before dataRelays goes out of scope: its jthreads join there, ahead of stopAll's
  // destructor, and would wait on relays still serving.
  ctx->Cancel();
  return r;
}

}  // namespace zorv::cli
