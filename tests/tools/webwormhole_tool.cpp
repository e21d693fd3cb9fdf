// Test driver of the WebWormhole client: opens a tunnel from a code and serves or forwards a local
// port through it until SIGINT or SIGTERM, or until the peer goes away.
//   webwormhole_tool send SIGNAL_URL TARGET_HOST:PORT [--tamper-fingerprint]
//       prints "code <code>", then "open" once the channel is up, and serves TARGET
//   webwormhole_tool receive SIGNAL_URL CODE LISTEN_HOST:PORT [--tamper-fingerprint]
//       prints "open", then forwards LISTEN
// Errors go to standard error as "error: <text>" and make the exit status 1.
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "webwormhole/client.hpp"

using namespace zorv;
using namespace zorv::wormhole;

namespace {

// Stands in for a peer that announces a certificate other than the one it uses.
std::string tamper(std::string sdp) {
  auto at = sdp.find("a=fingerprint:");
  if (at == std::string::npos) return sdp;
  at = sdp.find(' ', at) + 1;
  sdp[at] = sdp[at] == 'A' ? 'B' : 'A';
  return sdp;
}

int fail(const Error& e) {
  if (e.is(kContextCanceled)) return 0;  // a cancelled run is no failure
  std::fprintf(stderr, "error: %s\n", e.text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: webwormhole_tool send URL TARGET | receive URL CODE LISTEN\n");
    return 2;
  }
  const std::string mode = argv[1];
  bool tampered = false;
  for (int i = 1; i < argc; ++i) tampered |= std::string(argv[i]) == "--tamper-fingerprint";

  // Signals are taken by one thread that cancels the tunnel's context.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Ctx root = Context::WithCancel(Context::Background());
  std::thread sigs([&] {
    int sig = 0;
    sigwait(&set, &sig);
    root->Cancel();
  });
  auto stopSignals = [&] {
    pthread_kill(sigs.native_handle(), SIGUSR1);
    sigs.join();
  };

  webwormhole::Client client;
  client.SignalServer = argv[2];
  if (tampered) client.LocalDescriptionFilter = tamper;

  int rc = 0;
  if (mode == "send") {
    auto prepared = client.PrepareTunnel(root, "");
    if (!prepared) {
      rc = fail(prepared.error());
    } else {
      std::printf("code %s\n", prepared->first.c_str());
      std::fflush(stdout);
      auto t = prepared->second();
      if (!t) {
        rc = fail(t.error());
      } else {
        std::printf("open\n");
        std::fflush(stdout);
        auto r = (*t)->Serve(root, argv[3]);
        (void)(*t)->Close();
        if (!r && !root->Done()) rc = fail(r.error());
      }
    }
  } else if (mode == "receive" && argc >= 5) {
    auto joined = client.JoinTunnel(root, argv[3]);
    if (!joined) {
      rc = fail(joined.error());
    } else {
      std::printf("open\n");
      std::fflush(stdout);
      auto r = joined->second->Forward(root, argv[4]);
      (void)joined->second->Close();
      if (!r && !root->Done()) rc = fail(r.error());
    }
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    rc = 2;
  }
  root->Cancel();
  stopSignals();
  return rc;
}
