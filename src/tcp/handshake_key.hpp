// The relay handshake key every client and relay of a deployment share. It defaults to the
// built-in constant; a deployment with relays of its own may choose another.
#pragma once

#include <string>

namespace zorv::tcp {

// The setter's key, else ZORV_RELAY_KEY (read at first use), else the built-in constant.
std::string RelayHandshakeKey();
// An empty key goes back to ZORV_RELAY_KEY or the built-in constant.
void SetRelayHandshakeKey(std::string key);

}  // namespace zorv::tcp
