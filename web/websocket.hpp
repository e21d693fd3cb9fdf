// WebSocket connections of the web server, for the layers that serve one (chat, calls). A route
// names the requests it takes; the server upgrades them and runs the route on a thread of its
// own with the open connection, so the route may block in Read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "web/http.hpp"

namespace zorv::web {

enum class WebSocketKind { Text, Binary };

struct WebSocketMessage {
  WebSocketKind kind = WebSocketKind::Text;
  std::string data;
};

// One open WebSocket. Sends never block: they are queued in order and written by the server;
// a peer that lets too much pile up is disconnected. Safe to use from any thread; Read from one
// thread at a time. Every call after the connection ended fails.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  virtual Result<> SendText(std::string text) = 0;
  virtual Result<> SendBinary(std::string data) = 0;
  virtual Result<> Ping(std::string payload = {}) = 0;
  // Queues a close frame after what is queued; the peer's answer ends Read.
  virtual Result<> Close(uint16_t code = 1000, std::string reason = {}) = 0;
  // Waits for the next data message; pings are answered and pongs skipped on the way. Fails when
  // the connection ends.
  virtual Result<WebSocketMessage> Read() = 0;
  // The code of the close frame the peer sent, once Read has failed on it; 0 before or otherwise.
  virtual uint16_t CloseCode() const = 0;
  // Largest message Read accepts (default 16 MiB); a larger one ends the connection.
  virtual void SetReadLimit(uint64_t bytes) = 0;
  virtual std::string RemoteAddr() const = 0;
  // The connection came in through the forwarding layer rather than the server's own listener.
  virtual bool ViaForwarding() const = 0;
};

// A WebSocket route: `accepts` is asked for every upgrade request (on a server thread: answer
// quickly); a request it declines goes on as plain HTTP, so the route's HTTP side can refuse it
// (403). `run` gets the upgraded connection and the request; the server's stop waits for every
// run to return, so run must end once Read fails.
struct WebSocketRoute {
  std::function<bool(const Request&)> accepts;
  WebSocketRun run;
};

// The Origin header names the same host and port as the Host header (or is absent, as from a
// non-browser client).
bool WebSocketSameOrigin(const Request& req);

}  // namespace zorv::web
