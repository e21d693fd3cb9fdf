// What a call connection needs of a WebSocket: blocking reads of whole messages, writes of one
// frame each, pings and the close handshake. The call relay sees nothing else of the transport.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zorv::web {

struct CallFrame {
  bool binary = false;
  std::string data;
};

class CallSocket {
 public:
  virtual ~CallSocket() = default;
  // The next data message. A close from the peer is an error whose CloseCode() is then set.
  virtual Result<CallFrame> Read() = 0;
  virtual Result<> Write(bool binary, std::string_view data) = 0;
  virtual Result<> Ping() = 0;
  virtual Result<> SendClose(uint16_t code, std::string_view reason) = 0;
  // Ends the connection at once; a blocked Read then fails.
  virtual void Close() = 0;
  // The code of the peer's close frame after Read failed on one, else 0.
  virtual uint16_t CloseCode() const = 0;
};

}  // namespace zorv::web
