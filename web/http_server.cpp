#include "web/http_server.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "net/net.hpp"
#include "web/http_server_impl.hpp"

namespace zorv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using httpdetail::Conn;

void HttpServer::Impl::closeConn(const std::shared_ptr<Conn>& c) {
  c->cut = true;  // now: the strand may be busy with that very request
  asio::post(c->strand, [c] {
    c->closed = true;
    if (c->deferredWait) c->deferredWait->cancel();
    if (c->alive && c->stream) {
      beast::error_code ec;
      c->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      c->stream->close();
    }
  });
}

bool HttpServer::Impl::makeRoom() {
  std::lock_guard g(mu);
  if (conns.size() < maxConns) return true;
  // The oldest connection that has not sent a whole header goes: a client that sends its
  // request at once is served even while others trickle.
  std::shared_ptr<Conn> oldest;
  for (auto& c : conns) {
    if (c->awaitingHeader && (!oldest || c->serial < oldest->serial)) oldest = c;
  }
  if (oldest) {
    oldest->awaitingHeader = false;  // chosen once
    closeConn(oldest);
    return true;
  }
  // Else the body that is furthest behind the minimum rate: a crowd trickling bodies cannot
  // keep a client out any longer than one of them would be allowed to trickle.
  std::shared_ptr<Conn> slowest;
  for (auto& c : conns) {
    if (c->readingBody && (!slowest || c->bodyDeadline < slowest->bodyDeadline)) slowest = c;
  }
  if (!slowest) return false;
  slowest->readingBody = false;  // chosen once
  closeConn(slowest);
  return true;
}

awaitable<void> HttpServer::Impl::acceptLoop() {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  constexpr auto kLogInterval = std::chrono::seconds(10);
  std::chrono::steady_clock::time_point lastLog{};
  uint64_t unlogged = 0;
  for (;;) {
    auto strand = asio::make_strand(ioc);
    auto [ec, sock] = co_await acceptor.async_accept(strand, tuple);
    if (draining) co_return;
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or similar: wait a moment rather than spin, and say so once per
      // interval rather than per attempt.
      auto now = std::chrono::steady_clock::now();
      if (now - lastLog >= kLogInterval) {
        if (unlogged) LOG_WARN("WebDAV accept: {} ({} more times in the last {} s)", ec.message(), unlogged, kLogInterval.count());
        else LOG_WARN("WebDAV accept: {}", ec.message());
        lastLog = now;
        unlogged = 0;
      } else {
        ++unlogged;
      }
      asio::steady_timer t(ioc, std::chrono::milliseconds(100));
      co_await t.async_wait(tuple);
      continue;
    }
    if (!makeRoom()) {
      beast::error_code cec;
      sock.close(cec);
      continue;
    }
    auto conn = std::make_shared<Conn>(strand);
    {
      std::lock_guard g(mu);
      conn->serial = nextSerial++;
      conns.insert(conn);
    }
    beast::error_code rec;
    std::string remote;
    if (auto ep = sock.remote_endpoint(rec); !rec) remote = ep.address().to_string();
    auto serve = tls ? httpdetail::ServeTLS(*this, std::move(sock), conn, std::move(remote))
                     : httpdetail::ServePlain(*this, std::move(sock), conn, std::move(remote));
    asio::co_spawn(strand, std::move(serve), [this, conn](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          LOG_ERROR("panic: {}", ex.what());
        }
      }
      std::lock_guard g(mu);
      conns.erase(conn);
      cv.notify_all();
    });
  }
}

size_t HttpServer::ConnectionCap() {
  // Each connection may hold a second descriptor (a file being sent); a reserve is kept for
  // the rest of the program (transfers, the window, logs).
  constexpr rlim_t kReserve = 256;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  rlim_t cap = rl.rlim_cur > 2 * kReserve ? (rl.rlim_cur - kReserve) / 2 : rl.rlim_cur / 4;
  return size_t(std::clamp<rlim_t>(cap, 16, 1 << 20));
}

void HttpServer::SetBodyRateWindow(std::chrono::milliseconds window) { httpdetail::bodyRateWindowMs = window.count(); }

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  if (impl_ && !impl_->threads.empty()) (void)Shutdown(std::chrono::milliseconds(0), nullptr);
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& address, std::shared_ptr<TLSConfig> tls,
                                                       std::shared_ptr<Handler> router, int threads) {
  auto impl = std::make_unique<Impl>();
  impl->maxConns = ConnectionCap();
  impl->maxWebSockets = std::max<size_t>(impl->maxConns / 4, 4);
  impl->tls = std::move(tls);
  impl->router = std::move(router);
  auto hp = net::SplitHostPort(address);
  if (!hp) return Failf("listen tcp {}: {}", address, hp.error());
  auto [host, port] = *hp;
  beast::error_code ec;
  tcp::resolver resolver(impl->ioc);
  auto results = resolver.resolve(host.empty() ? "0.0.0.0" : host, port,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return Failf("listen tcp {}: {}", address, ec ? ec.message() : "no address");
  tcp::endpoint ep = *results.begin();
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen tcp {}: {}", address, ec.message());
  // Read once here: the acceptor is the accept strand's alone from now on.
  if (auto bound = impl->acceptor.local_endpoint(ec); !ec) {
    impl->localAddr = net::JoinHostPort(bound.address().to_string(), std::to_string(bound.port()));
  }
  Impl* raw = impl.get();
  impl->work.emplace(impl->ioc.get_executor());
  asio::co_spawn(impl->acceptStrand, raw->acceptLoop(), asio::detached);
  for (int i = 0; i < threads; ++i) {
    impl->threads.emplace_back([raw] {
      // A file body sent with sendfile to a client that went away raises SIGPIPE on this thread:
      // kept pending here rather than ending a process that did not ignore it (EPIPE tells).
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      raw->ioc.run();
    });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::LocalAddress() const { return impl_->localAddr; }

Result<> HttpServer::Shutdown(std::chrono::milliseconds limit, const Ctx& ctx) {
  Impl& s = *impl_;
  s.draining = true;
  asio::post(s.acceptStrand, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  auto closeIdle = [&] {
    std::lock_guard g(s.mu);
    for (auto& c : s.conns) {
      if (c->idle) s.closeConn(c);
    }
  };
  closeIdle();
  Result<> result = Ok();
  auto deadline = std::chrono::steady_clock::now() + limit;
  uint64_t cb = 0;
  if (ctx) cb = ctx->OnCancel([&s] { s.cv.notify_all(); });
  {
    std::unique_lock g(s.mu);
    while (!s.conns.empty()) {
      if (ctx && ctx->Done()) break;
      if (s.cv.wait_until(g, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
              std::cv_status::timeout &&
          std::chrono::steady_clock::now() >= deadline) {
        break;
      }
      // A connection that finished its request and went back to waiting is idle now.
      for (auto& c : s.conns) {
        if (c->idle) s.closeConn(c);
      }
    }
    if (!s.conns.empty()) {
      // Only a request still running was cut off; idle ones (and WebSockets) are closed anyway.
      bool cut = std::any_of(s.conns.begin(), s.conns.end(), [](const auto& c) { return !c->idle; });
      if (cut) result = std::unexpected(Error(std::string(kDeadlineExceeded)));
      for (auto& c : s.conns) s.closeConn(c);
    }
  }
  if (ctx && cb) ctx->RemoveCallback(cb);
  s.work.reset();
  {
    std::unique_lock g(s.mu);
    s.cv.wait(g, [&] { return s.conns.empty(); });
  }
  s.ioc.stop();
  s.threads.clear();  // joins
  return result;
}

}  // namespace zorv::web
