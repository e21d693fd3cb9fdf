// The server side of one upgraded WebSocket, over the byte stream of a plain or a TLS connection.
// Only the HTTP transport includes this. Every stream operation runs on the connection's strand:
// the read loop that hands messages to the route's handler, the write pump and the pinger.
// Callers on other threads only queue, and queuing never runs strand work on their thread (a
// handler of another connection, or a request handler, may hold locks that this work needs).
// Once the connection ends the session lets go of every asio object, so a route may keep its
// WebSocketConn after the server is gone.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "web/byte_stream.hpp"
#include "web/websocket.hpp"

namespace zorv::web {
namespace wsdetail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr uint64_t kMaxQueuedBytes = 64 << 20;  // a peer this far behind is cut off
constexpr uint64_t kDefaultReadLimit = 16 << 20;

struct OutFrame {
  enum Type { Text, Binary, Ping, Close } type;
  std::string data;
  uint16_t code = 0;
  // A text made of shared pieces (data is then empty) and their total size.
  std::vector<std::shared_ptr<const std::string>> pieces = {};
  uint64_t size() const {
    uint64_t n = data.size();
    for (auto& p : pieces) n += p->size();
    return n;
  }
};

class Session final : public WebSocketConn, public std::enable_shared_from_this<Session> {
 public:
  // `next` is the connection's stream; it outlives Serve.
  Session(ByteStream& next, Strand strand, Request req);
  ~Session() override;

  // The whole life of the upgraded connection, on its strand: the route's opening, handshake,
  // the read loop feeding the handler, then the wait for the write pump and the pinger.
  asio::awaitable<void> Serve(const beast::http::request<beast::http::empty_body>& upgrade, WebSocketOpen open);

  Result<> SendText(std::string text) override;
  Result<> SendTextPieces(std::vector<std::shared_ptr<const std::string>> pieces) override;
  Result<> SendBinary(std::string data) override;
  Result<> Ping(std::string payload) override;
  Result<> Close(uint16_t code, std::string reason) override;
  void PingEvery(std::chrono::milliseconds every) override;
  uint16_t CloseCode() const override;
  void SetReadLimit(uint64_t bytes) override;
  std::string RemoteAddr() const override;
  bool ViaForwarding() const override;

 private:
  asio::awaitable<std::optional<WebSocketMessage>> readOne();
  // Pings until the connection ends; on the strand.
  asio::awaitable<void> pingLoop(Strand strand, std::chrono::milliseconds every);
  Result<> enqueue(OutFrame f);
  Result<> enqueueLocked(OutFrame f, std::optional<Strand>& startPump);
  // Writes queued frames in order until the queue is empty; runs on the strand, one at a time.
  asio::awaitable<void> pump();
  // On the strand.
  void closeSocket();
  void pokeLocked();
  // Drops every asio object while the io_context still runs.
  void release();

  // Touched on the strand only. No compression is offered or accepted, so the stream leaves the
  // deflate code out.
  std::optional<websocket::stream<ByteStream&, false>> ws_;
  std::mutex mu_;  // guards what follows, and strand_ against release
  std::optional<Strand> strand_;
  std::deque<OutFrame> queue_;
  uint64_t queuedBytes_ = 0;
  int inflight_ = 0;  // pingers still running
  bool writing_ = false, failed_ = false, closeQueued_ = false, ended_ = false;
  bool accepted_ = false;  // the handshake is done: queued frames may go
  // On the strand only.
  asio::steady_timer* wake_ = nullptr;
  asio::steady_timer* pingTimer_ = nullptr;
  bool poked_ = false, socketClosed_ = false;
  std::atomic<uint16_t> closeCode_{0};
  std::atomic<uint64_t> readLimit_{kDefaultReadLimit};
  Request req_;
};

}  // namespace wsdetail
}  // namespace zorv::web
