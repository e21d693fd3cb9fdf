// The scheme the peer's web server answers on while this instance is the receiving end of a
// tunnel: the tunnel carries the sender's server as it is (plain HTTP or HTTPS), whatever this
// instance's own TLS setting says, so the panel's link and client follow the peer's, and go back
// to the own setting when the tunnel ends.
#pragma once

#include <optional>
#include <string>

#include "base/context.hpp"

namespace zorv::app {

// Asks the server behind the tunnel's local address (host:port) which scheme it answers on and
// keeps the answer until clearTunnelScheme. Plain HTTP when neither answers in time.
void probeTunnelScheme(const Ctx& ctx, const std::string& address);
void clearTunnelScheme();
// True for HTTPS, false for plain HTTP; none while no tunnel's receiving end is set. Any thread.
std::optional<bool> tunnelServesTLS();

}  // namespace zorv::app
