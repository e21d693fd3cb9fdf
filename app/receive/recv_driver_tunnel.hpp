// The tunnel roads of the Download button (RecvController::startTunnel): a relay address that
// names a Magic Wormhole mailbox or a WebWormhole signalling server joins a tunnel to the sender's
// web server instead of receiving files.
#pragma once

#include <string>

#include "base/error.hpp"
#include "starters/starters.hpp"

namespace zorv::app {

// The Magic Wormhole transit relay both drivers use: resolveTransit of the first non-empty of
// ZORV_PASS, the relay-password preference and the built-in relay password.
std::string tunnelTransitRelay();

}  // namespace zorv::app
