// A WebSocket client for the chat endpoint of a Zorv web server, this instance's or the peer's
// (through a tunnel or forwarding): ws:// or wss:// with the certificate left unchecked, since
// the server's one is self-signed. Blocking calls on the caller's thread; the end of the dial's
// context closes the connection at any time, which ends a waiting Read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::app {

class DavWebSocket {
 public:
  // Dials "ws://host:port/path" or "wss://…" and completes the opening handshake.
  static Result<std::unique_ptr<DavWebSocket>> Dial(const Ctx& ctx, const std::string& url);
  ~DavWebSocket();
  DavWebSocket(const DavWebSocket&) = delete;
  DavWebSocket& operator=(const DavWebSocket&) = delete;

  // The next data message (text or binary). Fails when the connection ends; a close frame from
  // the server then gives CloseCode and CloseReason.
  Result<std::string> Read();
  // One text message; not while another thread is inside Read.
  Result<> Write(const std::string& text);
  // Ends the connection without waiting for the server. Idempotent.
  void Close();
  uint16_t CloseCode() const { return closeCode_; }
  const std::string& CloseReason() const { return closeReason_; }

  struct Impl;

 private:
  explicit DavWebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  uint16_t closeCode_ = 0;
  std::string closeReason_;
};

// The chat WebSocket of a server's base URL: "https" at its start becomes "wss", else its first
// "http" becomes "ws"; then "/api/chat/ws".
std::string chatWebSocketURL(const std::string& base);

}  // namespace zorv::app
