#include "recv_driver_tunnel.hpp"

#include "recv_tab.hpp"

namespace zorv::app {

Result<> startRecvTunnel(RecvTab&, wormhole::starters::TunnelMode mode, const std::string&, const std::string&) {
  // Tunnel receives are not built yet: say so instead of treating the address as an engine relay.
  bool magic = mode == wormhole::starters::TunnelMode::MagicWormhole;
  return Failf("receive through {} is not available yet", magic ? "magic-wormhole" : "webwormhole");
}

}  // namespace zorv::app
