// The server side of one upgraded WebSocket, over the plain or the TLS stream of a connection.
// Only the HTTP transport includes this. Every stream operation runs on the connection's strand;
// callers on other threads queue writes and wait for reads. Once the connection ends the session
// lets go of every asio object, so a route may keep its WebSocketConn after the server is gone.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/log.hpp"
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
};

template <class Stream>
class Session final : public WebSocketConn, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Stream& next, Strand strand, Request req) : ws_(std::in_place, next), strand_(strand), req_(std::move(req)) {}

  // The whole life of the upgraded connection, on its strand: handshake, the route's run on a
  // thread of its own, then the wait for that run and for every operation still under way.
  asio::awaitable<void> Serve(const boost::beast::http::request<boost::beast::http::empty_body>& upgrade,
                              std::function<void(std::shared_ptr<WebSocketConn>, Request)> run) {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    beast::get_lowest_layer(*ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = std::chrono::seconds(120);
    t.keep_alive_pings = true;  // a vanished peer is noticed within the idle time
    ws_->set_option(t);
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(boost::beast::http::field::server, "Zorv"); }));
    auto [ec] = co_await ws_->async_accept(upgrade, tuple);
    if (ec) {
      LOG_ERROR("websocket upgrade {}: {}", req_.path, ec.message());
      release();
      co_return;
    }
    asio::steady_timer wake(strand_.value(), asio::steady_timer::time_point::max());
    wake_ = &wake;
    auto self = this->shared_from_this();
    std::thread runner([self, run = std::move(run), req = req_]() mutable {
      run(self, std::move(req));
      std::lock_guard g(self->mu_);
      self->runDone_ = true;
      self->pokeLocked();
    });
    for (;;) {
      bool finished;
      {
        std::lock_guard g(mu_);
        finished = runDone_ && inflight_ == 0 && !writing_;
        // Once the run is over nobody reads: close the socket so that any late operation of
        // another thread ends at once rather than holding the connection.
        if (runDone_ && !closedSocket_) {
          closedSocket_ = true;
          beast::error_code ignored;
          beast::get_lowest_layer(*ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
          beast::get_lowest_layer(*ws_).socket().close(ignored);
        }
      }
      if (finished) break;
      if (!poked_) co_await wake.async_wait(tuple);
      poked_ = false;
    }
    wake_ = nullptr;
    runner.join();  // it has set runDone_, its last step
    release();
  }

  Result<> SendText(std::string text) override { return enqueue({OutFrame::Text, std::move(text)}); }
  Result<> SendBinary(std::string data) override { return enqueue({OutFrame::Binary, std::move(data)}); }
  Result<> Ping(std::string payload) override { return enqueue({OutFrame::Ping, std::move(payload)}); }
  Result<> Close(uint16_t code, std::string reason) override {
    return enqueue({OutFrame::Close, std::move(reason), code});
  }

  Result<WebSocketMessage> Read() override {
    std::future<Result<WebSocketMessage>> fut;
    {
      std::lock_guard g(mu_);
      if (!strand_ || closedSocket_) return Fail("websocket: connection closed");
      ++inflight_;
      fut = asio::co_spawn(*strand_, readOnStrand(), asio::use_future);
    }
    Result<WebSocketMessage> r = Fail("websocket: connection closed");
    try {
      r = fut.get();
    } catch (const std::exception& e) {
      r = Failf("websocket: {}", e.what());
    }
    std::lock_guard g(mu_);
    --inflight_;
    if (!r) failed_ = true;  // a connection whose reading ended takes nothing more
    pokeLocked();
    return r;
  }

  uint16_t CloseCode() const override { return closeCode_; }
  void SetReadLimit(uint64_t bytes) override { readLimit_ = bytes; }
  std::string RemoteAddr() const override { return req_.remoteAddr; }
  bool ViaForwarding() const override { return req_.forwarded; }

 private:
  asio::awaitable<Result<WebSocketMessage>> readOnStrand() {
    if (!ws_) co_return Fail("websocket: connection closed");
    ws_->read_message_max(readLimit_.load());
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_->async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == websocket::error::closed) {
        auto reason = ws_->reason();
        closeCode_ = reason.code;
        co_return Failf("websocket: close {} {}", unsigned(reason.code), std::string(reason.reason.c_str()));
      }
      co_return Failf("websocket: {}", ec.message());
    }
    WebSocketMessage m;
    m.kind = ws_->got_text() ? WebSocketKind::Text : WebSocketKind::Binary;
    m.data = beast::buffers_to_string(buf.data());
    co_return m;
  }

  Result<> enqueue(OutFrame f) {
    std::lock_guard g(mu_);
    if (!strand_ || closedSocket_ || failed_) return Fail("websocket: connection closed");
    if (closeQueued_) return Fail("websocket: close already sent");
    queuedBytes_ += f.data.size();
    if (queuedBytes_ > kMaxQueuedBytes) {
      failed_ = true;
      LOG_WARN("websocket {}: peer {} is not reading, disconnecting", req_.path, req_.remoteAddr);
      asio::post(*strand_, [self = this->shared_from_this()] {
        if (!self->ws_) return;
        beast::error_code ignored;
        beast::get_lowest_layer(*self->ws_).socket().close(ignored);
      });
      return Fail("websocket: peer is not reading");
    }
    if (f.type == OutFrame::Close) closeQueued_ = true;
    if (!writing_) {
      writing_ = true;
      queue_.push_back(std::move(f));
      asio::co_spawn(*strand_, pump(), asio::detached);
    } else {
      queue_.push_back(std::move(f));
    }
    return Ok();
  }

  // Writes queued frames in order until the queue is empty; runs on the strand, one at a time.
  asio::awaitable<void> pump() {
    constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      OutFrame f;
      {
        std::lock_guard g(mu_);
        if (queue_.empty() || failed_ || !ws_) {
          queue_.clear();
          writing_ = false;
          pokeLocked();
          co_return;
        }
        f = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= f.data.size();
      }
      beast::error_code ec;
      switch (f.type) {
        case OutFrame::Text:
        case OutFrame::Binary: {
          ws_->text(f.type == OutFrame::Text);
          std::tie(ec, std::ignore) = co_await ws_->async_write(asio::buffer(f.data), tuple);
          break;
        }
        case OutFrame::Ping:
          std::tie(ec) = co_await ws_->async_ping(websocket::ping_data(f.data.substr(0, 125)), tuple);
          break;
        case OutFrame::Close: {
          websocket::close_reason reason;
          reason.code = f.code;
          reason.reason = websocket::reason_string::string_view_type(f.data.substr(0, 123));
          std::tie(ec) = co_await ws_->async_close(reason, tuple);
          break;
        }
      }
      if (ec) {
        LOG_DEBUG("websocket {} write: {}", req_.path, ec.message());
        std::lock_guard g(mu_);
        failed_ = true;
      }
    }
  }

  void pokeLocked() {
    if (!strand_) return;
    asio::post(*strand_, [self = this->shared_from_this()] {
      self->poked_ = true;
      if (self->wake_) self->wake_->cancel();
    });
  }

  // Drops every asio object while the io_context still runs.
  void release() {
    std::lock_guard g(mu_);
    ws_.reset();
    strand_.reset();
    closedSocket_ = true;
  }

  std::optional<websocket::stream<Stream&>> ws_;  // touched on the strand only
  std::mutex mu_;  // guards what follows, and strand_ against release
  std::optional<Strand> strand_;
  std::deque<OutFrame> queue_;
  uint64_t queuedBytes_ = 0;
  int inflight_ = 0;
  bool writing_ = false, failed_ = false, closeQueued_ = false, closedSocket_ = false, runDone_ = false;
  // On the strand only.
  asio::steady_timer* wake_ = nullptr;
  bool poked_ = false;
  std::atomic<uint16_t> closeCode_{0};
  std::atomic<uint64_t> readLimit_{kDefaultReadLimit};
  Request req_;
};

}  // namespace wsdetail
}  // namespace zorv::web
