// The server's WebSocket session (websocket_session.hpp): Beast's WebSocket operations, compiled
// once over the connection's byte stream.
#include "web/websocket_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/log.hpp"

namespace zorv::web::wsdetail {

Session::Session(ByteStream& next, Strand strand, Request req)
    : ws_(std::in_place, next), strand_(strand), req_(std::move(req)) {}

Session::~Session() = default;

asio::awaitable<void> Session::Serve(const beast::http::request<beast::http::empty_body>& upgrade,
                                             WebSocketOpen open) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  ws_->next_layer().Lowest().expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(30);
  t.idle_timeout = std::chrono::seconds(120);
  t.keep_alive_pings = true;  // a vanished peer is noticed within the idle time
  ws_->set_option(t);
  ws_->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(boost::beast::http::field::server, "Zorv"); }));
  asio::steady_timer wake(strand_.value(), asio::steady_timer::time_point::max());
  wake_ = &wake;
  // The route opens before the answer to the upgrade goes out, its first frames held in the
  // queue until then: a client that acts on the answer (a page lists its folder once connected)
  // hears every notice sent after it. A route that throws ends its connection, not the server's
  // coroutine with the session's cleanup in it.
  std::shared_ptr<WebSocketHandler> handler;
  try {
    if (open) handler = open(this->shared_from_this(), req_);
  } catch (const std::exception& e) {
    LOG_ERROR("websocket {}: {}", req_.path, e.what());
  }
  if (!handler) (void)Close(1000, "");
  auto [ec] = co_await ws_->async_accept(upgrade, tuple);
  if (ec) {
    LOG_ERROR("websocket upgrade {}: {}", req_.path, ec.message());
  } else {
    bool startPump;
    {
      std::lock_guard g(mu_);
      accepted_ = true;
      startPump = !queue_.empty() && !writing_;
      if (startPump) writing_ = true;
    }
    if (startPump) asio::co_spawn(strand_.value(), pump(), asio::detached);
  }
  while (!ec) {
    auto msg = co_await readOne();
    if (!msg) break;
    if (!handler) continue;
    try {
      handler->OnMessage(std::move(*msg));
    } catch (const std::exception& e) {
      LOG_ERROR("websocket {}: {}", req_.path, e.what());
      break;
    }
  }
  {
    // Nothing is read any more, so nothing more is written either: a close frame the peer
    // sent was answered already.
    std::lock_guard g(mu_);
    ended_ = true;
    queue_.clear();
    queuedBytes_ = 0;
  }
  if (pingTimer_) pingTimer_->cancel();
  closeSocket();
  try {
    if (handler) handler->OnClose();
  } catch (const std::exception& e) {
    LOG_ERROR("websocket {}: {}", req_.path, e.what());
  }
  handler.reset();
  for (;;) {
    {
      std::lock_guard g(mu_);
      if (inflight_ == 0 && !writing_) break;
    }
    if (!poked_) co_await wake.async_wait(tuple);
    poked_ = false;
  }
  wake_ = nullptr;
  release();
}

Result<> Session::SendText(std::string text) {
  return enqueue({OutFrame::Text, std::move(text)});
}
Result<> Session::SendTextPieces(std::vector<std::shared_ptr<const std::string>> pieces) {
  OutFrame f{OutFrame::Text, {}};
  f.pieces = std::move(pieces);
  return enqueue(std::move(f));
}
Result<> Session::SendBinary(std::string data) {
  return enqueue({OutFrame::Binary, std::move(data)});
}
Result<> Session::Ping(std::string payload) {
  return enqueue({OutFrame::Ping, std::move(payload)});
}
Result<> Session::Close(uint16_t code, std::string reason) {
  return enqueue({OutFrame::Close, std::move(reason), code});
}

void Session::PingEvery(std::chrono::milliseconds every) {
  std::optional<Strand> strand;
  {
    std::lock_guard g(mu_);
    if (!strand_ || ended_ || every.count() <= 0) return;
    ++inflight_;  // keeps Serve until the pinger has stopped
    strand = strand_;
  }
  asio::post(*strand, [self = this->shared_from_this(), strand = *strand, every] {
    asio::co_spawn(strand, self->pingLoop(strand, every), asio::detached);
  });
}

uint16_t Session::CloseCode() const {
  return closeCode_;
}
void Session::SetReadLimit(uint64_t bytes) {
  readLimit_ = bytes;
}
std::string Session::RemoteAddr() const {
  return req_.remoteAddr;
}
bool Session::ViaForwarding() const {
  return req_.forwarded;
}

asio::awaitable<std::optional<WebSocketMessage>> Session::readOne() {
  ws_->read_message_max(readLimit_.load());
  beast::flat_buffer buf;
  auto [ec, n] = co_await ws_->async_read(buf, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    if (ec == websocket::error::closed) {
      closeCode_ = ws_->reason().code;
    } else if (ec != asio::error::operation_aborted && ec != asio::error::eof) {
      LOG_DEBUG("websocket {} read: {}", req_.path, ec.message());
    }
    co_return std::nullopt;
  }
  WebSocketMessage m;
  m.kind = ws_->got_text() ? WebSocketKind::Text : WebSocketKind::Binary;
  m.data = beast::buffers_to_string(buf.data());
  co_return m;
}

asio::awaitable<void> Session::pingLoop(Strand strand, std::chrono::milliseconds every) {
  asio::steady_timer timer(strand);
  if (!pingTimer_) {
    pingTimer_ = &timer;
    for (;;) {
      {
        std::lock_guard g(mu_);
        if (ended_) break;
      }
      timer.expires_after(every);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (!Ping({})) break;
    }
    pingTimer_ = nullptr;
  }
  std::lock_guard g(mu_);
  --inflight_;
  pokeLocked();
}

Result<> Session::enqueue(OutFrame f) {
  std::optional<Strand> startPump;
  if (auto r = enqueueLocked(std::move(f), startPump); !r) return r;
  // Posted, not spawned here: a spawn from one of the server's threads would run the pump, and
  // whatever else waits on this strand, on the caller's stack, inside the caller's locks.
  // writing_ is set, so Serve (and the io_context) stays until the pump has run dry.
  if (startPump) {
    asio::post(*startPump, [self = this->shared_from_this(), strand = *startPump] {
      asio::co_spawn(strand, self->pump(), asio::detached);
    });
  }
  return Ok();
}

Result<> Session::enqueueLocked(OutFrame f, std::optional<Strand>& startPump) {
  std::lock_guard g(mu_);
  if (!strand_ || ended_ || failed_) return Fail("websocket: connection closed");
  if (closeQueued_) return Fail("websocket: close already sent");
  queuedBytes_ += f.size();
  // Only frames waiting behind others count against the peer: one large frame alone (a long
  // chat history as a page joins) is sent as the socket drains.
  if (queuedBytes_ > kMaxQueuedBytes && !queue_.empty()) {
    failed_ = true;
    LOG_WARN("websocket {}: peer {} is not reading, disconnecting", req_.path, req_.remoteAddr);
    asio::post(*strand_, [self = this->shared_from_this()] { self->closeSocket(); });
    return Fail("websocket: peer is not reading");
  }
  if (f.type == OutFrame::Close) closeQueued_ = true;
  queue_.push_back(std::move(f));
  if (!writing_ && accepted_) {
    writing_ = true;
    startPump = strand_;
  }
  return Ok();
}

asio::awaitable<void> Session::pump() {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  for (;;) {
    OutFrame f;
    {
      std::lock_guard g(mu_);
      if (queue_.empty() || failed_ || ended_ || !ws_) {
        queue_.clear();
        queuedBytes_ = 0;
        writing_ = false;
        pokeLocked();
        co_return;
      }
      f = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= f.size();
    }
    beast::error_code ec;
    switch (f.type) {
      case OutFrame::Text:
      case OutFrame::Binary: {
        ws_->text(f.type == OutFrame::Text);
        if (f.pieces.empty()) {
          std::tie(ec, std::ignore) = co_await ws_->async_write(asio::buffer(f.data), tuple);
        } else {
          std::vector<asio::const_buffer> bufs;
          bufs.reserve(f.pieces.size());
          for (auto& p : f.pieces) {
            if (!p->empty()) bufs.push_back(asio::buffer(*p));
          }
          std::tie(ec, std::ignore) = co_await ws_->async_write(bufs, tuple);
        }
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
      {
        std::lock_guard g(mu_);
        failed_ = true;
      }
      closeSocket();  // ends the read loop at once rather than at the idle timeout
    }
  }
}

void Session::closeSocket() {
  if (!ws_ || socketClosed_) return;
  socketClosed_ = true;
  beast::error_code ignored;
  ws_->next_layer().Lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  ws_->next_layer().Lowest().socket().close(ignored);
}

void Session::pokeLocked() {
  if (!strand_) return;
  asio::post(*strand_, [self = this->shared_from_this()] {
    self->poked_ = true;
    if (self->wake_) self->wake_->cancel();
  });
}

void Session::release() {
  std::lock_guard g(mu_);
  ws_.reset();
  strand_.reset();
  ended_ = true;
}

}  // namespace zorv::web::wsdetail
