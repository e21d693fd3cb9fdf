// A WebSocket client of text messages over plain TCP or TLS (the server's certificate checked
// against the system's trust store), for the signalling and mailbox connections of both tunnel
// kinds. The header stays free of Boost so that Beast's WebSocket templates are compiled in one
// unit only. The object owns one I/O thread; every call returns at once and every callback runs on
// that thread, so callbacks must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zorv::wormhole::tunnel {

class WebSocketClient {
 public:
  struct Target {
    bool tls = false;
    std::string host, port;  // what is looked up and dialled
    std::string hostHeader;  // the Host field of the opening handshake
    std::string path = "/";
    std::string subprotocol{};  // Sec-WebSocket-Protocol; empty sends none
    size_t maxMessage = 0;      // the largest message read; 0 keeps the library's limit
  };
  // The step of the dial that failed.
  enum class Step { kLookup, kConnect, kServerName, kTLS, kHandshake };
  using OnDialed = std::function<void(std::optional<Step> failed, std::string error)>;
  // How the read loop ended: a close frame from the peer (with its code and reason) or a failure
  // of the connection.
  struct End {
    std::string error;
    bool closed = false;
    uint16_t closeCode = 0;
    std::string closeReason{};
  };
  using OnMessage = std::function<void(std::string)>;
  using OnEnd = std::function<void(const End&)>;
  // refused: the connection was closing or closed and the message never went out.
  using OnSent = std::function<void(bool refused, std::string error)>;

  WebSocketClient();
  // Closes the socket and joins the I/O thread; callbacks of the read loop no longer run, sends
  // still waiting report a failure.
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Looks up, connects, wraps in TLS for a tls target, and completes the opening handshake within
  // 30 s for each of connecting and TLS; then done runs with no failed step.
  void Dial(Target target, OnDialed done);
  // Starts the read loop after a successful dial: onMessage for every message, then onEnd once;
  // the socket is closed when the loop ends.
  void Start(OnMessage onMessage, OnEnd onEnd);
  // Queues one text message; done (if any) runs once it has been written or has failed.
  void Send(std::string text, OnSent done);
  // Refuses further sends and, after the queued ones, sends a close frame (once). With a limit,
  // the close handshake may take that long, then the socket is closed and done (if any) runs;
  // without one the handshake runs in the background. done also runs when the connection was
  // already closed, or a close had been asked for before.
  void Close(uint16_t code, std::string reason, std::optional<std::chrono::seconds> limit, std::function<void()> done);
  // Closes the socket at once, failing whatever is in flight (a dial too). Safe from any thread.
  void CloseSocket();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::wormhole::tunnel
