// A WebSocket client connection for the mailbox protocol: text messages only, over plain TCP
// ("ws://") or TLS ("wss://", the server's certificate checked against the system's trust store). The socket is driven by one I/O thread that the object owns; reads run as a loop
// that hands every message to a callback, writes are queued and reported back to the caller.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace zorv::wormhole::magic {

class WebSocket {
 public:
  using OnMessage = std::function<void(std::string)>;
  using OnEnd = std::function<void(const Error&)>;

  // Dials a "ws://host[:port]/path" or "wss://..." URL and completes the opening handshake. The end of ctx
  // closes the connection (at any time, also later), which ends the read loop.
  static Result<std::unique_ptr<WebSocket>> Dial(const Ctx& ctx, std::string_view url);

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // Starts the read loop: onMessage for every message, then onEnd once with the failure that
  // ended it. Both run on the I/O thread and must not block.
  void Start(OnMessage onMessage, OnEnd onEnd);
  // Sends one text message and waits until it has been written.
  Result<> Write(std::string text);
  // Sends a normal close (status 1000, no reason), waits a few seconds at most for the peer's
  // answer, and closes the socket. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace zorv::wormhole::magic
