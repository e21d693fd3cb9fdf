/*
 * Starts either end of a tunnel over WebWormhole or Magic Wormhole behind one shape of result.
 * Each starter derives a cancellable child context, configures a client and cancels the child if
 * set-up fails. A sender gets back the code, a connect function to call later and a WormholeTunnel
 * that holds no tunnel yet; a receiver joins at once and gets one whose thread forwards local
 * connections. Cancelling the child, closing the tunnel and joining the thread, in that order,
 * ends it.
 */
#include "starters/starters.hpp"

#include "base/log.hpp"
#include "magic/tunnel_setup.hpp"
#include "webwormhole/client.hpp"

namespace zorv::wormhole::starters {

WormholeTunnel::~WormholeTunnel() {
  // A tunnel dropped without Close still ends its forward task before it goes.
  ctx->Cancel();
  // Destroying a joinable std::thread would terminate the program. After Close the thread is
  // already joined, so this block is skipped and the tunnel is not closed again.
  if (forward_.joinable()) {
    if (tunnel) (void)tunnel->Close();
    forward_.join();
  }
}

// Cancelling comes first so that the forward task finds its context done and does not log the
// shutdown as an error. The join waits for that task; the result is the tunnel's own close result.
Result<> WormholeTunnel::Close() {
  ctx->Cancel();
  Result<> r = Ok();
  if (tunnel) r = tunnel->Close();
  if (forward_.joinable()) forward_.join();
  return r;
}

std::string signalServerFor(std::string_view v) {
  for (std::string_view bare : {"https:", "https:/", "https://", "http:", "http:/", "http://"}) {
    if (v == bare) return "";
  }
  return std::string(v);
}

std::string mailboxURLFor(std::string_view v) {
  if (v.empty() || v.starts_with("ws://") || v.starts_with("wss://")) return std::string(v);
  return "ws://" + std::string(v);
}

// The receiving starters' last step: the forward task listens on the forward address and carries
// every local connection to the peer; its end (the peer went away, or listening failed) ends the
// tunnel's context, which tells the receive driver the tunnel is over.
Result<WormholeTunnelPtr> startForwarding(const Ctx& child, TunnelHandle t, std::string_view forwardAddress,
                                          std::string_view kind) {
  auto wt = std::make_shared<WormholeTunnel>(child, std::move(t));
  // The task takes its own copies because the string views may end before it does. It holds the
  // tunnel but not wt: holding wt could make the thread run the destructor that joins it.
  wt->forward_ = std::thread([ctx = child, t = wt->tunnel, addr = std::string(forwardAddress), kind = std::string(kind)] {
    auto r = t->Forward(ctx, addr);
    if (!r && !ctx->Done()) LOG_ERROR("{} tunnel forward: {}", kind, r.error().text());
    ctx->Cancel();
  });
  return wt;
}

Result<SenderStart> startWebWormholeSender(const Ctx& ctx, std::string_view relayAddress, std::string_view) {
  Ctx child = Context::WithCancel(ctx);
  webwormhole::Client client;
  client.SignalServer = signalServerFor(relayAddress);
  // A new slot, and so a new code, every time.
  auto prepared = client.PrepareTunnel(child, "");
  if (!prepared) {
    child->Cancel();
    return FailWrap(prepared.error(), "webwormhole prepare tunnel");
  }
  // The null tunnel is what Close and the destructor test for; until one is set, closing this only
  // cancels child.
  return SenderStart{prepared->first, prepared->second, std::make_shared<WormholeTunnel>(child, nullptr)};
}

Result<WormholeTunnelPtr> startWebWormholeReceiver(const Ctx& ctx, std::string_view code, std::string_view relayAddress,
                                                   std::string_view, std::string_view forwardAddress) {
  Ctx child = Context::WithCancel(ctx);
  webwormhole::Client client;
  client.SignalServer = signalServerFor(relayAddress);
  auto joined = client.JoinTunnel(child, std::string(code));
  // Nothing is returned that could cancel child later, so whatever still runs under it has to be
  // ended here.
  if (!joined) {
    child->Cancel();
    return FailWrap(joined.error(), "webwormhole join tunnel");
  }
  return startForwarding(child, std::move(joined->second), forwardAddress, "webwormhole");
}

namespace {

magic::Client magicClient(std::string_view mailboxURL, std::string_view transitRelay) {
  magic::Client c;
  c.RendezvousURL = mailboxURLFor(mailboxURL);
  c.TransitRelayAddress = std::string(transitRelay);
  return c;
}

}  // namespace

Result<SenderStart> startWormholeSender(const Ctx& ctx, std::string_view code, std::string_view mailboxURL,
                                        std::string_view transitRelay, std::string_view) {
  Ctx child = Context::WithCancel(ctx);
  // The client is a temporary that is gone after this statement, while connect runs later; connect
  // must therefore not depend on it.
  auto prepared = magicClient(mailboxURL, transitRelay).PrepareTunnel(child, std::string(code));
  if (!prepared) {
    child->Cancel();
    return FailWrap(prepared.error(), "wormhole prepare tunnel");
  }
  // The code is taken from the result, not the argument, since an empty argument is replaced by an
  // allocated code.
  return SenderStart{prepared->code, prepared->connect, std::make_shared<WormholeTunnel>(child, nullptr)};
}

Result<WormholeTunnelPtr> startWormholeReceiver(const Ctx& ctx, std::string_view code, std::string_view mailboxURL,
                                                std::string_view transitRelay, std::string_view forwardAddress) {
  Ctx child = Context::WithCancel(ctx);
  auto joined = magicClient(mailboxURL, transitRelay).JoinTunnel(child, std::string(code));
  if (!joined) {
    child->Cancel();
    return FailWrap(joined.error(), "wormhole join tunnel");
  }
  // Only the tunnel of the joined pair is used; from here the forward task can also cancel child.
  return startForwarding(child, std::move(joined->second), forwardAddress, "wormhole");
}

}  // namespace zorv::wormhole::starters
