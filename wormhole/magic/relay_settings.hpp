// How the relay-address and relay-password settings select and configure the Magic Wormhole
// tunnel mode. One rule serves both sides: a value with the scheme "ws" or "wss" is Magic
// Wormhole, "http" or "https" is WebWormhole, and a value without a scheme that contains "/v"
// (host:port/v1) is Magic Wormhole.
#pragma once

#include <string>
#include <string_view>

namespace zorv::wormhole::magic {

enum class TunnelMode { None, MagicWormhole, WebWormhole };

TunnelMode tunnelMode(std::string_view relayAddress);
bool isWormholeRelay(std::string_view relayAddress);
// The mailbox URL for a relay-address value; empty for the default rendezvous server.
std::string resolveMailboxURL(std::string_view relayAddress);
// The transit relay (host:port) for a relay-password value; empty for the default.
std::string resolveTransit(std::string_view relayPassword);
// The value as debug output and errors show it: "m***d", or "***" when shorter than 3 bytes.
std::string maskSecret(std::string_view value);

}  // namespace zorv::wormhole::magic
