// WebSocket connections of the web server, for the layers that serve one (chat, calls). A route
// names the requests it takes; the server upgrades them and hands each message to the route's
// handler on the server's own threads, holding no thread for a connection between messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "web/http.hpp"

namespace zorv::web {

enum class WebSocketKind { Text, Binary };

struct WebSocketMessage {
  WebSocketKind kind = WebSocketKind::Text;
  std::string data;
};

// One open WebSocket. Sends never block and never run the connection's work on the caller's
// thread: they are queued in order and written by the server, so any thread may send, a request
// handler or another connection's handler included, with any lock held. A peer that lets too
// much pile up is disconnected. Every call after the connection ended fails.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  virtual Result<> SendText(std::string text) = 0;
  // One text message made of these pieces in order, sent from them as they are: a text sent to
  // many connections is held once.
  virtual Result<> SendTextPieces(std::vector<std::shared_ptr<const std::string>> pieces) = 0;
  virtual Result<> SendBinary(std::string data) = 0;
  virtual Result<> Ping(std::string payload = {}) = 0;
  // Queues a close frame after what is queued; the peer's answer ends the connection.
  virtual Result<> Close(uint16_t code = 1000, std::string reason = {}) = 0;
  // Sends a ping with an empty payload this often until the connection ends.
  virtual void PingEvery(std::chrono::milliseconds every) = 0;
  // The code of the close frame the peer sent, once the connection ended on it; 0 otherwise.
  virtual uint16_t CloseCode() const = 0;
  // Largest message taken (default 16 MiB); a larger one ends the connection.
  virtual void SetReadLimit(uint64_t bytes) = 0;
  virtual std::string RemoteAddr() const = 0;
  // The connection came in through the forwarding layer rather than the server's own listener.
  virtual bool ViaForwarding() const = 0;
};

// What a route does with one connection. The server calls it on its own threads, one call at a
// time and in order; it must not block (sends are queued, so sending is fine).
class WebSocketHandler {
 public:
  virtual ~WebSocketHandler() = default;
  virtual void OnMessage(WebSocketMessage msg) = 0;
  // Once, after the last message: the peer closed, the connection failed or the server stopped.
  virtual void OnClose() {}
};

// A WebSocket route: `accepts` is asked for every upgrade request (on a server thread: answer
// quickly); a request it declines goes on as plain HTTP, so the route's HTTP side can refuse it
// (403). `open` is called just before the upgrade is answered, on the connection's own turn,
// with the connection and its request (what it sends goes out after the answer); its handler
// gets the messages, and its OnClose comes even when the answer could not be sent. An empty
// handler closes the connection. A server stop ends every connection and waits until their
// OnClose has returned.
struct WebSocketRoute {
  std::function<bool(const Request&)> accepts;
  WebSocketOpen open;
};

// The Origin header names the same host and port as the Host header (or is absent, as from a
// non-browser client).
bool WebSocketSameOrigin(const Request& req);

}  // namespace zorv::web
