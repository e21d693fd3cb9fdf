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
#include <boost/beast/websocket.hpp>

#include "ctx_wait.hpp"
#include "net/net.hpp"

namespace zorv::wormhole::magic {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WebSocket::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  websocket::stream<beast::tcp_stream> ws{ioc};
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

  void closeSocket() {
    beast::error_code ec;
    resolver.cancel();
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  void readLoop() {
    ws.async_read(readBuf, [this](beast::error_code ec, size_t) {
      if (ec) {
        // Closing the socket also ends a write in flight, which reports its own failure.
        closeSocket();
        if (onEnd) onEnd(Error(ec.message()));
        onEnd = nullptr;
        return;
      }
      std::string text = beast::buffers_to_string(readBuf.data());
      readBuf.consume(readBuf.size());
      if (onMessage) onMessage(std::move(text));
      readLoop();
    });
  }

  void failWrites(const beast::error_code& ec) {
    for (auto& w : writes) w.done.set_value(Fail(ec.message()));
    writes.clear();
  }

  void writeNext() {
    if (writes.empty()) return;
    ws.text(true);
    ws.async_write(asio::buffer(writes.front().text), [this](beast::error_code ec, size_t) {
      if (writes.empty()) return;
      writes.front().done.set_value(ec ? Result<>(Fail(ec.message())) : Ok());
      writes.pop_front();
      if (ec) {
        failWrites(ec);
        return;
      }
      writeNext();
    });
  }
};

namespace {

struct ParsedURL {
  std::string host, port, target;
};

Result<ParsedURL> parseURL(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) {
    return Failf("unsupported WebSocket URL {:?}: only ws:// is supported", std::string(url));
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string_view hostport = rest.substr(0, slash);
  ParsedURL out;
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
    out.port = "80";
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<WebSocket>> WebSocket::Dial(const Ctx& ctx, std::string_view url) {
  ParsedURL u = TRY(parseURL(url));
  auto impl = std::make_shared<Impl>();
  impl->ctx = ctx;
  if (ctx) {
    std::weak_ptr<Impl> weak = impl;
    impl->ctxCallback = ctx->OnCancel([weak] {
      if (auto p = weak.lock()) asio::post(p->ioc, [raw = p.get()] { raw->closeSocket(); });
    });
  }
  std::string hostHeader = u.port == "80" ? u.host : net::JoinHostPort(u.host, u.port);
  std::promise<Result<>> done;
  auto fut = done.get_future();
  Impl* p = impl.get();
  asio::post(p->ioc, [p, u, hostHeader, &done] {
    p->resolver.async_resolve(u.host, u.port, [p, u, hostHeader, &done](beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) return done.set_value(Failf("lookup {}: {}", u.host, ec.message()));
      beast::get_lowest_layer(p->ws).expires_after(std::chrono::seconds(30));
      beast::get_lowest_layer(p->ws).async_connect(r, [p, u, hostHeader, &done](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return done.set_value(Fail(ec.message()));
        beast::get_lowest_layer(p->ws).expires_never();
        websocket::stream_base::timeout t{std::chrono::seconds(30), websocket::stream_base::none(), false};
        p->ws.set_option(t);
        p->ws.async_handshake(hostHeader, u.target, [&done](beast::error_code ec) {
          done.set_value(ec ? Result<>(Fail(ec.message())) : Ok());
        });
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
    if (p->closing || !beast::get_lowest_layer(p->ws).socket().is_open()) {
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
    if (!beast::get_lowest_layer(p->ws).socket().is_open() || !p->ws.is_open()) {
      p->closeSocket();
      return done.set_value();
    }
    p->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(5), std::chrono::seconds(5), false});
    p->ws.async_close(websocket::close_code::normal, [p, &done](beast::error_code) {
      p->closeSocket();
      done.set_value();
    });
  });
  fut.wait();
}

}  // namespace zorv::wormhole::magic
