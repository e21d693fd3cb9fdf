// The WebWormhole client: meets the peer through a signalling server, agrees on a key by CPace
// over a 2-byte password, exchanges the sealed offer, answer and candidates, and opens one WebRTC
// data channel that carries a multiplexer session. The creator (sending side) prepares and shows
// the code; the joiner (receiving side) types it.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "tunnel/tunnel.hpp"

namespace zorv::wormhole::webwormhole {

inline constexpr std::string_view kInvalidCode = "invalid wormhole code";
inline constexpr std::string_view kBadVersion = "bad version";
inline constexpr std::string_view kBadKey = "bad key";
inline constexpr std::string_view kTimedOut = "timed out";

// The signalling server used when a client names none. A neutral placeholder until a deployment
// sets its own; tests always name theirs.
std::string DefaultSignalServer();
void SetDefaultSignalServer(std::string url);

using ConnectFunc = std::function<Result<tunnel::TunnelPtr>()>;

struct Client {
  std::string SignalServer;         // empty: DefaultSignalServer()
  std::string TransitRelayAddress;  // not used by this protocol
  // Applied to this side's description just before it is sealed and sent; tests use it to stand
  // in for a peer whose certificate does not match what it announced.
  std::function<std::string(std::string)> LocalDescriptionFilter;

  // The creator: a new slot and password, the code to show, and the step that waits for the
  // joiner and opens the channel. Every signalling read of both is bound to ctx, the tunnel's own
  // context; its end tears the attempt, or the finished tunnel, down.
  Result<std::pair<std::string, ConnectFunc>> PrepareTunnel(const Ctx& ctx, const std::string& code);
  // The joiner: "invalid wormhole code" before any traffic when no form decodes the code.
  Result<std::pair<std::string, tunnel::TunnelPtr>> JoinTunnel(const Ctx& ctx, const std::string& code);
};

Result<tunnel::TunnelPtr> JoinTunnelCtx(const Ctx& ctx, const std::string& slot, const std::string& pass,
                                        const std::string& serverURL,
                                        const std::function<std::string(std::string)>& filter = {});

}  // namespace zorv::wormhole::webwormhole
