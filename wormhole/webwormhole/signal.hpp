// The signalling connection: a WebSocket client (Boost.Beast) with the subprotocol "4". Its I/O
// runs on one thread that the object owns; reads are bound to a context, writes may come from any
// thread, and a handler of the WebRTC stack can queue a write without waiting.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::wormhole::webwormhole {

// The WebSocket URL of a signalling server: http and ws become ws, any other scheme wss; host,
// path and query stay. With a slot, its digits follow the path directly ("/" first when empty).
Result<std::string> SignalURL(std::string_view serverURL, const std::string& slot = {});

// What a read gives once the peer was cancelled before the tunnel opened.
inline constexpr std::string_view kPeerCancelled =
    "the other side cancelled before the tunnel was open; start the tunnel again on both sides";

class Signal {
 public:
  // Connects to a ws:// or wss:// URL. The end of ctx ends the attempt with its error.
  static Result<std::unique_ptr<Signal>> Connect(const Ctx& ctx, const std::string& url);
  virtual ~Signal() = default;

  // The next text message. When the server or the peer closed the connection, the error reads
  // "websocket: close 4005: bad key" (kPeerCancelled for 4009 "cancelled") and CloseCode() gives
  // the code.
  virtual Result<std::string> Read(const Ctx& ctx) = 0;
  // Sends one text message and waits for it to be written.
  virtual Result<> Write(std::string message) = 0;
  // Queues one text message without waiting; a failure is dropped.
  virtual void Post(std::string message) = 0;
  // Starts the closing handshake once; never waits.
  virtual void Close(int code, std::string reason) = 0;
  virtual int CloseCode() const = 0;
};

}  // namespace zorv::wormhole::webwormhole
