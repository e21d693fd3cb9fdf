#include "send_tunnel.hpp"

#include "base/log.hpp"

namespace zorv::app {

// The tunnel runs are not part of this build yet: both modes say so instead of starting.
Result<> startTunnelSend(SendTab&, const TunnelSendRequest& request) {
  bool magic = request.kind == TunnelSendRequest::Kind::MagicWormhole;
  LOG_DEBUG("{} send run requested for {}", magic ? "wormhole" : "webwormhole", request.serverAddress);
  return Fail(magic ? "magic-wormhole relay not available" : "webwormhole relay not available");
}

}  // namespace zorv::app
