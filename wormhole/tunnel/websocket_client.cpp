/*
 * Drives one WebSocket connection as chains of Boost.Asio handlers over either a plain or a TLS
 * stream. The public methods only post work to the io_context, so the connection's state is
 * touched by its single thread and needs no lock; calls from one thread take effect in the order
 * made. Dial creates the stream, Start arms a read that re-arms itself after each message, and
 * Send feeds a queue written one message at a time. Closing waits for that queue to empty, and
 * destruction stops the loop before the state goes away.
 */
#include "tunnel/websocket_client.hpp"

#include <deque>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace zorv::wormhole::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A write that the stream's end cut off reports "Operation canceled", which reads as if the user
// had cancelled.
std::string writeText(const beast::error_code& ec) {
  if (ec == asio::error::operation_aborted) return "the connection ended while a message was being sent";
  return ec.message();
}

}  // namespace

// Handlers capture a raw pointer to this object and do not keep it alive, so the I/O thread must
// be joined before it is destroyed.
struct WebSocketClient::Impl {
  asio::io_context ioc;
  // Keeps ioc.run() from returning while no operation is pending, such as before Dial or between
  // calls; the destructor resets it.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::ssl::context tlsCtx{asio::ssl::context::tls_client};
  // At most one of the two, set by Dial before any operation runs. Neither offers compression,
  // so the streams leave Beast's deflate code out of this unit.
  std::optional<websocket::stream<beast::tcp_stream, false>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>> tls;
  tcp::resolver resolver{ioc};
  beast::flat_buffer readBuf;
  struct PendingSend {
    std::string text;
    OnSent done;
  };
  // Touched only on the I/O thread.
  std::deque<PendingSend> sends;
  bool writing = false, closing = false, closeStarted = false, stopped = false;
  websocket::close_reason closeReason;
  std::optional<std::chrono::seconds> closeLimit;
  std::function<void()> onClosed;
  OnMessage onMessage;
  OnEnd onEnd;
  std::jthread thread;

  Impl() {
    thread = std::jthread([this] { ioc.run(); });
  }

  // Runs f on whichever stream exists and does nothing before Dial has made one. f has to compile
  // for both stream types, hence the generic lambdas at the call sites.
  template <class F>
  void with(F&& f) {
    if (tls) {
      f(*tls);
    } else if (plain) {
      f(*plain);
    }
  }
  // Requires that one stream exists: without tls it dereferences plain unchecked, so isOpen and
  // closeSocket test for a stream first.
  beast::tcp_stream& tcpStream() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }
  bool isOpen() {
    bool open = (tls || plain) && tcpStream().socket().is_open();
    with([&](auto& ws) { open = open && ws.is_open(); });
    return open;
  }

  // Cancels a lookup still under way as well as the socket's operations, whose handlers then run
  // with an error. Errors are dropped, so calling it again on a closed socket does no harm.
  void closeSocket() {
    beast::error_code ec;
    resolver.cancel();
    if (!tls && !plain) return;
    tcpStream().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcpStream().socket().close(ec);
  }

  // Each step starts the next from its own handler: lookup, connect, TLS for a tls target, then
  // the WebSocket upgrade. The first failure reports its step through done and ends the chain.
  void dial(const Target& t, const OnDialed& done) {
    auto fail = [done](Step s, const beast::error_code& ec) { done(s, ec.message()); };
    resolver.async_resolve(t.host, t.port, [this, t, done, fail](beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) return fail(Step::kLookup, ec);
      // This sets a fixed point in time, not a limit per operation; the TLS handshake sets none of
      // its own and runs under the same one.
      tcpStream().expires_after(std::chrono::seconds(30));
      tcpStream().async_connect(r, [this, t, done, fail](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return fail(Step::kConnect, ec);
        auto upgrade = [this, t, done, fail](auto& ws) {
          // The WebSocket layer has its own timeouts from here on; the deadline left on the TCP
          // stream would otherwise cut off a working connection.
          tcpStream().expires_never();
          ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
          if (!t.subprotocol.empty()) {
            ws.set_option(websocket::stream_base::decorator([p = t.subprotocol](websocket::request_type& req) {
              req.set(beast::http::field::sec_websocket_protocol, p);
            }));
          }
          if (t.maxMessage) ws.read_message_max(t.maxMessage);
          ws.async_handshake(t.hostHeader, t.path, [this, done, fail](beast::error_code ec) {
            if (ec) return fail(Step::kHandshake, ec);
            with([](auto& ws) { ws.text(true); });
            done(std::nullopt, {});
          });
        };
        if (!tls) return upgrade(*plain);
        auto& stream = tls->next_layer();
        // Names the host in the TLS hello, so that a server with several names can pick the
        // matching certificate; it must be set before the handshake.
        if (!SSL_set_tlsext_host_name(stream.native_handle(), t.host.c_str())) {
          return fail(Step::kServerName,
                      beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
        }
        stream.set_verify_mode(asio::ssl::verify_peer);
        // A valid chain alone would admit a certificate issued for some other host. The name
        // compared is the dialled host, not hostHeader.
        stream.set_verify_callback(asio::ssl::host_name_verification(t.host));
        stream.async_handshake(asio::ssl::stream_base::client, [this, upgrade, fail](beast::error_code ec) {
          if (ec) return fail(Step::kTLS, ec);
          upgrade(*tls);
        });
      });
    });
  }

  void readLoop() {
    with([this](auto& ws) {
      ws.async_read(readBuf, [this, &ws](beast::error_code ec, size_t) {
        if (stopped) return;
        if (ec) {
          End end{.error = ec.message()};
          // A close frame from the peer counts even when the socket failed right after it.
          if (ec == websocket::error::closed || ws.reason().code != websocket::close_code::none) {
            end.closed = true;
            end.closeCode = ws.reason().code;
            end.closeReason = std::string(ws.reason().reason.data(), ws.reason().reason.size());
          }
          // Closing the socket also ends a write in flight, which reports its own failure.
          closeSocket();
          // Moved out before the call, so the callback runs at most once and stays alive while it
          // runs.
          if (auto f = std::move(onEnd)) f(end);
          onEnd = nullptr;
          return;
        }
        // The text is copied out and the buffer emptied before the next read, which would
        // otherwise append its message to this one.
        std::string text = beast::buffers_to_string(readBuf.data());
        readBuf.consume(readBuf.size());
        if (onMessage) onMessage(std::move(text));
        readLoop();
      });
    });
  }

  void send(std::string text, OnSent done) {
    if (closing || stopped || !isOpen()) {
      if (done) done(true, beast::error_code(websocket::error::closed).message());
      return;
    }
    // The write in flight points into the front element's text. Appending to a deque leaves
    // references to its elements valid, and the front is popped only once its write has completed.
    sends.push_back({std::move(text), std::move(done)});
    if (!writing) writeNext();
  }

  // Beast allows one write at a time, which the writing flag ensures. If Close comes while A is
  // being written and B waits, A's handler starts B, B's handler finds the queue empty, and only
  // then does the close frame go out.
  void writeNext() {
    if (sends.empty()) {
      writing = false;
      if (closing) startClose();
      return;
    }
    writing = true;
    with([this](auto& ws) {
      ws.async_write(asio::buffer(sends.front().text), [this](beast::error_code ec, size_t) {
        if (sends.empty()) return;
        if (auto& d = sends.front().done) d(false, ec ? writeText(ec) : std::string());
        sends.pop_front();
        if (ec) {
          // Messages behind a failed write are not tried; they report the same cause.
          failSends(writeText(ec));
          writing = false;
          return;
        }
        writeNext();
      });
    });
  }

  void failSends(const std::string& why) {
    for (auto& s : sends) {
      if (s.done) s.done(false, why);
    }
    sends.clear();
  }

  void close(uint16_t code, std::string reason, std::optional<std::chrono::seconds> limit, std::function<void()> done) {
    // A repeated close reports done at once, without waiting for the first one to finish.
    if (closing) {
      if (done) done();
      return;
    }
    closing = true;
    if (stopped || !isOpen()) {
      closeSocket();
      if (done) done();
      return;
    }
    closeReason.code = code;
    closeReason.reason = std::move(reason);
    closeLimit = limit;
    onClosed = std::move(done);
    // With a write in flight, writeNext starts the close when the queue has emptied.
    if (!writing) startClose();
  }

  void startClose() {
    if (closeStarted || stopped) return;
    closeStarted = true;
    with([this](auto& ws) {
      if (closeLimit) ws.set_option(websocket::stream_base::timeout{*closeLimit, *closeLimit, false});
      ws.async_close(closeReason, [this](beast::error_code) {
        if (!closeLimit) return;
        closeSocket();
        if (auto f = std::move(onClosed)) f();
      });
    });
  }
};

WebSocketClient::WebSocketClient() : impl_(std::make_unique<Impl>()) {}

// Must not run on the I/O thread, that is, from a callback: a thread cannot join itself.
WebSocketClient::~WebSocketClient() {
  Impl* p = impl_.get();
  asio::post(p->ioc, [p] {
    p->stopped = true;
    p->onMessage = nullptr;
    p->onEnd = nullptr;
    p->closeSocket();
    // The handlers that the close has just failed run first; then the loop ends even though a
    // closing handshake may still have a timer pending, which would hold the join.
    asio::post(p->ioc, [p] { p->ioc.stop(); });
  });
  p->work.reset();
  p->thread.join();
  // The loop has ended, so these last callbacks run on the destroying thread, not on the I/O
  // thread.
  p->failSends(writeText(asio::error::operation_aborted));
  if (auto f = std::move(p->onClosed)) f();
}

void WebSocketClient::Dial(Target target, OnDialed done) {
  Impl* p = impl_.get();
  asio::post(p->ioc, [p, t = std::move(target), done = std::move(done)] {
    if (t.tls) {
      boost::system::error_code ec;
      p->tlsCtx.set_default_verify_paths(ec);
      p->tls.emplace(p->ioc, p->tlsCtx);
    } else {
      p->plain.emplace(p->ioc);
    }
    p->dial(t, done);
  });
}

// Call it once per connection: each call arms another read on the same stream and buffer.
void WebSocketClient::Start(OnMessage onMessage, OnEnd onEnd) {
  Impl* p = impl_.get();
  asio::post(p->ioc, [p, onMessage = std::move(onMessage), onEnd = std::move(onEnd)]() mutable {
    p->onMessage = std::move(onMessage);
    p->onEnd = std::move(onEnd);
    p->readLoop();
  });
}

void WebSocketClient::Send(std::string text, OnSent done) {
  Impl* p = impl_.get();
  asio::post(p->ioc, [p, text = std::move(text), done = std::move(done)]() mutable {
    p->send(std::move(text), std::move(done));
  });
}

void WebSocketClient::Close(uint16_t code, std::string reason, std::optional<std::chrono::seconds> limit,
                            std::function<void()> done) {
  Impl* p = impl_.get();
  asio::post(p->ioc, [p, code, reason = std::move(reason), limit, done = std::move(done)]() mutable {
    p->close(code, std::move(reason), limit, std::move(done));
  });
}

void WebSocketClient::CloseSocket() {
  Impl* p = impl_.get();
  asio::post(p->ioc, [p] { p->closeSocket(); });
}

}  // namespace zorv::wormhole::tunnel
