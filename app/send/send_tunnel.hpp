// Sending in tunnel mode: no files move; the sender's own web server is made reachable to the
// receiver through a Magic Wormhole or WebWormhole tunnel. The send driver picks the mode and
// hands over here: the send controller's tunnel part.
#pragma once

#include <string>

#include "base/error.hpp"

namespace zorv::app {

class SendController;
class SendTab;

struct TunnelSendRequest {
  enum class Kind { MagicWormhole, WebWormhole };
  Kind kind = Kind::MagicWormhole;
  std::string relay;             // the relay-address preference as stored
  std::string codePhrase;        // Magic Wormhole: the typed code phrase or its one-time form
  std::string mailbox, transit;  // Magic Wormhole: the resolved mailbox URL and transit relay
  std::string serverAddress;     // the web server's address at the press
};

// Starts a tunnel send run of the controller: the running state, the tunnel start view, then the
// run on a thread of its own. The error is what the user is shown when no run could start. GUI
// thread.
Result<> startTunnelSend(SendTab& tab, const SendController& controller, const TunnelSendRequest& request);

}  // namespace zorv::app
