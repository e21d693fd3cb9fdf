// The tunnel starters: how the Send and Receive tabs open and close a tunnel to the peer's web
// server over either protocol. The sending side prepares, publishes a code, connects and serves;
// the receiving side joins with the code and forwards a local address through the tunnel.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/error.hpp"
#include "magic/relay_settings.hpp"
#include "tunnel/tunnel.hpp"

namespace zorv::wormhole::starters {

// isWormholeRelay, resolveMailboxURL, resolveTransit and maskSecret read the relay settings.
using magic::isWormholeRelay;
using magic::maskSecret;
using magic::resolveMailboxURL;
using magic::resolveTransit;
using magic::tunnelMode;
using magic::TunnelMode;

// What the drivers hold of a tunnel of either protocol: Close, Dial, Forward and Serve.
using tunnelInterface = tunnel::Tunnel;
using TunnelHandle = std::shared_ptr<tunnelInterface>;
// Blocks until the peer has joined and the encrypted pipe is open.
using ConnectFunc = std::function<Result<TunnelHandle>()>;

// One tunnel as a tab holds it. ctx is the tunnel's own context (a child of the starter's); its end
// tears the tunnel down. On the sending side `tunnel` stays empty until the send driver stores what
// the connect function gave; the receiving starters set it and run the forward task.
class WormholeTunnel {
 public:
  WormholeTunnel(Ctx ctx, TunnelHandle t) : tunnel(std::move(t)), ctx(std::move(ctx)) {}
  ~WormholeTunnel();
  WormholeTunnel(const WormholeTunnel&) = delete;
  WormholeTunnel& operator=(const WormholeTunnel&) = delete;

  // Cancels ctx, closes the tunnel when there is one (its session and record pipe) and waits for
  // the forward task; gives only the tunnel's close result. Not from the forward task itself.
  Result<> Close();
  void cancel() { ctx->Cancel(); }

  TunnelHandle tunnel;
  const Ctx ctx;

 private:
  friend Result<std::shared_ptr<WormholeTunnel>> startForwarding(const Ctx&, TunnelHandle, std::string_view,
                                                                  std::string_view);
  std::thread forward_;  // receiving tunnels only
};
using WormholeTunnelPtr = std::shared_ptr<WormholeTunnel>;

struct SenderStart {
  std::string code;
  ConnectFunc connect;
  WormholeTunnelPtr tunnel;
};

// WebWormhole: relayAddress is the signalling server ("http://", "https:" and the like mean the
// default one). The sender always gets a new code.
Result<SenderStart> startWebWormholeSender(const Ctx& ctx, std::string_view relayAddress, std::string_view ignored);
Result<WormholeTunnelPtr> startWebWormholeReceiver(const Ctx& ctx, std::string_view code, std::string_view relayAddress,
                                                   std::string_view ignored, std::string_view forwardAddress);

// Magic Wormhole: mailboxURL empty for the default rendezvous server ("ws://" is put in front of
// a value without it), transitRelay host:port or empty for the default. The sender keeps the code
// it was given unless that was empty.
Result<SenderStart> startWormholeSender(const Ctx& ctx, std::string_view code, std::string_view mailboxURL,
                                        std::string_view transitRelay, std::string_view ignored);
Result<WormholeTunnelPtr> startWormholeReceiver(const Ctx& ctx, std::string_view code, std::string_view mailboxURL,
                                                std::string_view transitRelay, std::string_view forwardAddress);

// The signalling server a WebWormhole relay-address value names; empty for the default.
std::string signalServerFor(std::string_view relayAddress);
// The mailbox URL the Magic Wormhole client gets for a starter's mailbox value.
std::string mailboxURLFor(std::string_view mailboxURL);

}  // namespace zorv::wormhole::starters
