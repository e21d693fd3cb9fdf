#include "websocket.hpp"

#include <deque>
#include <future>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "ctx_wait.hpp"
#include "net/net.hpp"

namespace zorv::wormhole::magic {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr size_t kMaxMessage = 1 << 20;

struct WebSocket::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  asio::ssl::context tlsCtx{asio::ssl::context::tls_client};
  // Exactly one of the two is set by Dial, before any operation runs.
  std::optional<websocket::stream<beast::tcp_stream>> plain;
  std::optional<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> tls;
  tcp::resolver resolver{ioc};
  beast::flat_buffer readBuf;
  struct PendingWrite {
    std::string text;
    std::promise<Result<>> done;
  };
  std::deque<PendingWrite> writes;  // I/O thread only
  bool closing = false;              // I/O thread only
  OnMessage onMessage;
  OnEnd onEnd;
  Ctx ctx;
  uint64_t ctxCallback = 0;
  std::jthread thread;

  Impl() {
    thread = std::jthread([this] { ioc.run(); });
  }
  ~Impl() {
    if (ctx) ctx->RemoveCallback(ctxCallback);
    work.reset();
    asio::post(ioc, [this] { closeSocket(); });
    ioc.stop();
    thread.join();
  }

  template <class F>
  void with(F&& f) {
    if (tls) {
      f(*tls);
    } else if (plain) {
      f(*plain);
    }
  }
  tcp::socket& socket() {
    return tls ? beast::get_lowest_layer(*tls).socket() : beast::get_lowest_layer(*plain).socket();
  }
  beast::tcp_stream& tcpStream() { return tls ? beast::get_lowest_layer(*tls) : beast::get_lowest_layer(*plain); }

  void closeSocket() {
    beast::error_code ec;
    resolver.cancel();
    if (!tls && !plain) return;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }

  void readLoop() {
    with([this](auto& ws) { ws.async_read(readBuf, [this](beast::error_code ec, size_t) { onRead(ec); }); });
  }

  // Why the connection ended, as the peer told it when it sent a close frame (a server going down
  // says "going away"), which the socket's own error right after it would hide.
  std::string endText(const beast::error_code& ec) {
    std::string text = ec.message();
    with([&](auto& ws) {
      const auto& why = ws.reason();
      if (why.code == websocket::close_code::none) return;
      text = fmt::format("it sent close {}", static_cast<int>(why.code));
      if (!why.reason.empty()) text += fmt::format(" \"{}\"", std::string(why.reason.data(), why.reason.size()));
    });
    return text;
  }

  // A write that the stream's end cut off reports "Operation canceled", which reads as if the user
  // had cancelled.
  static std::string writeText(const beast::error_code& ec) {
    if (ec == asio::error::operation_aborted) return "the connection ended while a message was being sent";
    return ec.message();
  }

  void onRead(beast::error_code ec) {
    {
      if (ec) {
        // Closing the socket also ends a write in flight, which reports its own failure.
        closeSocket();
        if (onEnd) onEnd(Error(endText(ec)));
        onEnd = nullptr;
        return;
      }
      std::string text = beast::buffers_to_string(readBuf.data());
      readBuf.consume(readBuf.size());
      if (onMessage) onMessage(std::move(text));
      readLoop();
    }
  }

  void failWrites(const beast::error_code& ec) {
    for (auto& w : writes) w.done.set_value(Fail(writeText(ec)));
    writes.clear();
  }

  void writeNext() {
    if (writes.empty()) return;
    with([this](auto& ws) {
      ws.text(true);
      ws.async_write(asio::buffer(writes.front().text), [this](beast::error_code ec, size_t) { onWritten(ec); });
    });
  }

  void onWritten(beast::error_code ec) {
    if (writes.empty()) return;
    writes.front().done.set_value(ec ? Result<>(Fail(writeText(ec))) : Ok());
    writes.pop_front();
    if (ec) {
      failWrites(ec);
      return;
    }
    writeNext();
  }

  // After the TCP connect: TLS for wss (the server's name checked against the system's trust
  // store), then the WebSocket handshake.
  template <class Done>
  void handshake(const std::string& host, const std::string& hostHeader, const std::string& target, Done done) {
    tcpStream().expires_never();
    t_ = websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false};
    auto wsHandshake = [this, hostHeader, target, done](auto& ws) {
      ws.set_option(t_);
      // Mailbox messages are a few hundred bytes; a server cannot make us buffer more than this.
      ws.read_message_max(kMaxMessage);
      ws.async_handshake(hostHeader, target, [done](beast::error_code ec) { done(ec ? Result<>(Fail(ec.message())) : Ok()); });
    };
    if (!tls) return wsHandshake(*plain);
    auto& stream = tls->next_layer();
    if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) return done(Fail("TLS: cannot set the server name"));
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(host));
    tcpStream().expires_after(std::chrono::seconds(30));
    stream.async_handshake(asio::ssl::stream_base::client, [this, wsHandshake, done](beast::error_code ec) {
      tcpStream().expires_never();
      if (ec) return done(Failf("TLS handshake: {}", ec.message()));
      wsHandshake(*tls);
    });
  }
  websocket::stream_base::timeout t_{};  // the opening handshake's limits
};

namespace {

struct ParsedURL {
  bool tls = false;
  std::string host, port, target;
};

Result<ParsedURL> parseURL(std::string_view url) {
  ParsedURL out;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    rest = url.substr(6);
    out.tls = true;
  } else {
    return Failf("unsupported WebSocket URL {:?}: the scheme must be ws or wss", std::string(url));
  }
  size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (hostport.empty()) return Failf("WebSocket URL {:?} has no host", std::string(url));
  bool hasPort = hostport.back() != ']' && hostport.find(':') != std::string_view::npos &&
                 (hostport.front() == '[' || hostport.find(':') == hostport.rfind(':'));
  if (hasPort) {
    auto hp = net::SplitHostPort(hostport);
    if (!hp) return std::unexpected(hp.error());
    out.host = hp->first;
    out.port = hp->second;
  } else {
    out.host = std::string(hostport);
    if (out.host.size() > 1 && out.host.front() == '[') out.host = out.host.substr(1, out.host.size() - 2);
    out.port = out.tls ? "443" : "80";
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Ctx& ctx, std::string_view url) {
  ParsedURL u = TRY(parseURL(url));
  auto impl = std::make_shared<Impl>();
  if (u.tls) {
    boost::system::error_code ec;
    impl->tlsCtx.set_default_verify_paths(ec);
    impl->tls.emplace(impl->ioc, impl->tlsCtx);
  } else {
    impl->plain.emplace(impl->ioc);
  }
  impl->ctx = ctx;
  if (ctx) {
    std::weak_ptr<Impl> weak = impl;
    impl->ctxCallback = ctx->OnCancel([weak] {
      if (auto p = weak.lock()) asio::post(p->ioc, [raw = p.get()] { raw->closeSocket(); });
    });
  }
  bool defaultPort = u.port == (u.tls ? "443" : "80");
  std::string hostHeader = defaultPort ? u.host : net::JoinHostPort(u.host, u.port);
  std::promise<Result<>> done;
  auto fut = done.get_future();
  Impl* p = impl.get();
  auto finish = [&done](Result<> r) { done.set_value(std::move(r)); };
  asio::post(p->ioc, [p, u, hostHeader, finish] {
    p->resolver.async_resolve(u.host, u.port, [p, u, hostHeader, finish](beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) return finish(Failf("lookup {}: {}", u.host, ec.message()));
      p->tcpStream().expires_after(std::chrono::seconds(30));
      p->tcpStream().async_connect(r, [p, u, hostHeader, finish](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return finish(Fail(ec.message()));
        p->handshake(u.host, hostHeader, u.target, finish);
      });
    });
  });
  auto r = fut.get();
  if (!r) {
    if (Ended(ctx)) return std::unexpected(EndedError(ctx));
    return std::unexpected(r.error());
  }
  if (Ended(ctx)) return std::unexpected(EndedError(ctx));
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(impl)));
}

WebSocket::~WebSocket() = default;

void WebSocket::Start(OnMessage onMessage, OnEnd onEnd) {
  Impl* p = impl_.get();
  asio::post(p->ioc, [p, onMessage = std::move(onMessage), onEnd = std::move(onEnd)]() mutable {
    p->onMessage = std::move(onMessage);
    p->onEnd = std::move(onEnd);
    p->readLoop();
  });
}

Result<> WebSocket::Write(std::string text) {
  Impl* p = impl_.get();
  std::promise<Result<>> done;
  auto fut = done.get_future();
  asio::post(p->ioc, [p, text = std::move(text), done = std::move(done)]() mutable {
    if (p->closing || !p->socket().is_open()) {
      done.set_value(Fail(std::string(net::kClosed)));
      return;
    }
    p->writes.push_back({std::move(text), std::move(done)});
    if (p->writes.size() == 1) p->writeNext();
  });
  return fut.get();
}

void WebSocket::Close() {
  Impl* p = impl_.get();
  std::promise<void> done;
  auto fut = done.get_future();
  asio::post(p->ioc, [p, &done] {
    if (p->closing) return done.set_value();
    p->closing = true;
    bool open = p->socket().is_open();
    p->with([&](auto& ws) { open = open && ws.is_open(); });
    if (!open) {
      p->closeSocket();
      return done.set_value();
    }
    p->with([p, &done](auto& ws) {
      ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(5), std::chrono::seconds(5), false});
      ws.async_close(websocket::close_code::normal, [p, &done](beast::error_code) {
        p->closeSocket();
        done.set_value();
      });
    });
  });
  fut.wait();
}

}  // namespace zorv::wormhole::magic
