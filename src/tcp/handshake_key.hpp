// The relay handshake key every client and relay of a deployment share. It defaults to the
// built-in constant; a deployment with relays of its own may choose another.
#pragma once

#include <string>

namespace zorv::tcp {

std::string RelayHandshakeKey();
// An empty key restores the built-in one.
void SetRelayHandshakeKey(std::string key);

}  // namespace zorv::tcp
