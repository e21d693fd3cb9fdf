#include "web/http_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/log.hpp"
#include "net/net.hpp"
#include "web/path.hpp"
#include "web/websocket_session.hpp"

namespace zorv::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

namespace {

constexpr size_t kChunk = 1 << 20;
constexpr uint64_t kMaxSmallBody = 16 << 20;  // XML bodies; uploads stream instead
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kIoTimeout = std::chrono::seconds(120);

// One connection as the shutdown sees it. Touched only on the connection's strand, except
// `idle`, which Shutdown reads.
struct Conn {
  std::atomic<bool> idle{true};
  bool alive = true;
  beast::tcp_stream* stream = nullptr;
  asio::strand<asio::io_context::executor_type> strand;
  explicit Conn(asio::strand<asio::io_context::executor_type> s) : strand(std::move(s)) {}
};

}  // namespace

struct HttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::shared_ptr<TLSConfig> tls;
  std::shared_ptr<Handler> router;
  std::vector<std::jthread> threads;
  std::atomic<bool> draining{false};
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  void closeConn(const std::shared_ptr<Conn>& c) {
    asio::post(c->strand, [c] {
      if (c->alive && c->stream) {
        beast::error_code ec;
        c->stream->socket().shutdown(tcp::socket::shutdown_both, ec);
        c->stream->close();
      }
    });
  }

  awaitable<void> acceptLoop() {
    for (;;) {
      auto strand = asio::make_strand(ioc);
      auto [ec, sock] = co_await acceptor.async_accept(strand, tuple);
      if (draining) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors or similar: wait a moment rather than spin.
        LOG_WARN("WebDAV accept: {}", ec.message());
        asio::steady_timer t(ioc, std::chrono::milliseconds(100));
        co_await t.async_wait(tuple);
        continue;
      }
      auto conn = std::make_shared<Conn>(strand);
      {
        std::lock_guard g(mu);
        conns.insert(conn);
      }
      asio::co_spawn(strand, serve(std::move(sock), conn), [this, conn](std::exception_ptr e) {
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

  awaitable<void> serve(tcp::socket sock, std::shared_ptr<Conn> conn) {
    beast::tcp_stream tcpStream(std::move(sock));
    beast::error_code ec;
    std::string remote;
    if (auto ep = tcpStream.socket().remote_endpoint(ec); !ec) remote = ep.address().to_string();
    if (tls) {
      beast::ssl_stream<beast::tcp_stream> stream(std::move(tcpStream), *tls->ctx);
      conn->stream = &beast::get_lowest_layer(stream);
      conn->stream->expires_after(std::chrono::seconds(30));
      auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
      if (!hec) {
        co_await session(stream, *conn, remote, true);
        conn->stream->expires_after(std::chrono::seconds(5));
        co_await stream.async_shutdown(tuple);
      }
      conn->alive = false;
    } else {
      conn->stream = &tcpStream;
      co_await session(tcpStream, *conn, remote, false);
      tcpStream.socket().shutdown(tcp::socket::shutdown_send, ec);
      conn->alive = false;
    }
  }

  template <class Stream>
  awaitable<bool> writeSimple(Stream& stream, const Request& req, Response& resp, unsigned version, bool keepAlive) {
    if (resp.file) {
      co_return co_await writeFile(stream, req, resp, version, keepAlive);
    }
    http::response<http::string_body> res{http::int_to_status(unsigned(resp.status)), version};
    for (auto& f : resp.headers) res.set(f.name_string(), f.value());
    bool headLength = req.method == "HEAD" && resp.headers.count(http::field::content_length);
    res.body() = std::move(resp.body);
    if (!headLength) res.prepare_payload();
    res.keep_alive(keepAlive);
    res.set(http::field::server, "Zorv");
    beast::get_lowest_layer(stream).expires_after(kIoTimeout);
    if (headLength) {
      http::response_serializer<http::string_body> sr{res};
      auto [ec, n] = co_await http::async_write_header(stream, sr, tuple);
      co_return !ec;
    }
    auto [ec, n] = co_await http::async_write(stream, res, tuple);
    co_return !ec;
  }

  template <class Stream>
  awaitable<bool> writeFile(Stream& stream, const Request& req, Response& resp, unsigned version, bool keepAlive) {
    http::response<http::buffer_body> res{http::int_to_status(unsigned(resp.status)), version};
    for (auto& f : resp.headers) res.set(f.name_string(), f.value());
    res.keep_alive(keepAlive);
    res.set(http::field::server, "Zorv");
    bool head = req.method == "HEAD";
    if (!head) res.content_length(uint64_t(resp.length));
    res.body().data = nullptr;
    res.body().more = !head && resp.length > 0;
    http::response_serializer<http::buffer_body> sr{res};
    beast::get_lowest_layer(stream).expires_after(kIoTimeout);
    auto [hec, hn] = co_await http::async_write_header(stream, sr, tuple);
    if (hec || head) co_return !hec;
    std::vector<char> buf(size_t(std::min<int64_t>(resp.length, kChunk)));
    int64_t off = resp.offset, left = resp.length;
    while (left > 0) {
      auto n = resp.file->ReadAt(std::span(buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size())))), off);
      if (!n || *n == 0) {
        // The file shrank or failed under us: the promised length cannot be kept, so end the
        // connection rather than send a short body as if it were whole.
        LOG_ERROR("WebDAV request {} {}: {}", req.method, req.path, n ? Error("file shrank while sent") : n.error());
        co_return false;
      }
      res.body().data = buf.data();
      res.body().size = *n;
      res.body().more = true;
      beast::get_lowest_layer(stream).expires_after(kIoTimeout);
      auto [ec, w] = co_await http::async_write(stream, sr, tuple);
      if (ec && ec != http::error::need_buffer) co_return false;
      off += int64_t(*n);
      left -= int64_t(*n);
    }
    res.body().data = nullptr;
    res.body().more = false;
    auto [ec, w] = co_await http::async_write(stream, sr, tuple);
    co_return !ec;
  }

  // Waits, without holding a thread, for the answer a handler gives later.
  awaitable<Response> awaitDeferred(Conn& conn, Response pending) {
    struct Slot {
      std::mutex mu;
      std::optional<Response> answer;
      asio::steady_timer* timer = nullptr;  // on the strand only
    };
    auto slot = std::make_shared<Slot>();
    auto strand = conn.strand;
    asio::steady_timer wait(strand, asio::steady_timer::time_point::max());
    pending.deferred(strand, [slot, strand](Response r) {
      {
        std::lock_guard g(slot->mu);
        if (slot->answer) return;
        slot->answer = std::move(r);
      }
      asio::post(strand, [slot] {
        if (slot->timer) slot->timer->cancel();
      });
    });
    for (;;) {
      {
        std::lock_guard g(slot->mu);
        if (slot->answer) break;
      }
      slot->timer = &wait;
      co_await wait.async_wait(tuple);
      slot->timer = nullptr;
    }
    co_return std::move(*slot->answer);
  }

  template <class Stream>
  awaitable<void> session(Stream& stream, Conn& conn, const std::string& remote, bool secure) {
    beast::flat_buffer buffer;
    for (;;) {
      conn.idle = true;
      if (draining) co_return;
      http::request_parser<http::empty_body> hp;
      hp.header_limit(64 * 1024);
      hp.body_limit(boost::none);
      beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
      auto [ec, n] = co_await http::async_read_header(stream, buffer, hp, tuple);
      if (ec) {
        if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted && ec != beast::error::timeout &&
            ec != asio::error::eof && ec != asio::error::connection_reset && buffer.size() > 0) {
          Response bad = Response::Text(400, "Bad Request");
          Request none;
          co_await writeSimple(stream, none, bad, 11, false);
        }
        co_return;
      }
      conn.idle = false;
      auto& h = hp.get();
      unsigned version = h.version();
      Request req;
      req.method = std::string(h.method_string());
      req.target = std::string(h.target());
      req.remoteAddr = remote;
      req.secure = secure;
      for (auto& f : h) req.headers.insert(f.name_string(), f.value());
      bool keepAlive = h.keep_alive();
      bool expectContinue = beast::iequals(h[http::field::expect], "100-continue");

      Response resp;
      std::string_view rawPath = req.target;
      if (auto q = rawPath.find('?'); q != std::string_view::npos) rawPath = rawPath.substr(0, q);
      auto decoded = PercentDecode(rawPath);
      auto cleaned = RequestPath(req.target);
      bool readBody = true;
      bool bodyRead = false;  // the body was consumed outside the header parser
      if (!decoded || !cleaned) {
        resp = Response::Text(400, "Bad Request: malformed path");
        readBody = false;
      } else if (auto t = DetectPathTraversal(*decoded); t.climbs) {
        LOG_WARN("Path traversal attempt detected: {}", *decoded);
        resp = Response::Text(403, "Forbidden: Path traversal detected");
        readBody = false;
      } else {
        req.path = *cleaned;
      }

      if (readBody && beast::websocket::is_upgrade(h)) {
        if (auto open = router->TakeWebSocket(req)) {
          conn.idle = true;  // a stop closes it at once, as it does a connection between requests
          auto ws = std::make_shared<wsdetail::Session<Stream>>(stream, conn.strand, std::move(req));
          co_await ws->Serve(h, std::move(open));
          co_return;
        }
      }

      if (readBody && req.method == "PUT") {
        UploadStart start = router->BeginUpload(req);
        if (auto* r = std::get_if<Response>(&start)) {
          resp = std::move(*r);
        } else {
          auto sink = std::move(std::get<std::unique_ptr<UploadSink>>(start));
          if (expectContinue) {
            http::response<http::empty_body> cont{http::status::continue_, version};
            auto [cec, cn] = co_await http::async_write(stream, cont, tuple);
            if (cec) co_return;
          }
          std::vector<char> chunk(kChunk);
          bool failed = false;
          auto take = [&](const char* data, size_t got) {
            if (got && !failed) {
              if (auto w = sink->Write({data, got}); !w) {
                failed = true;
                resp = sink->Failed(w.error());
              }
            }
          };
          if (auto len = hp.content_length(); len && !hp.chunked()) {
            // A body of known length is read straight into the chunk: far fewer, larger reads
            // than through the parser.
            uint64_t left = *len;
            size_t inBuf = std::min<uint64_t>(left, buffer.size());
            take(static_cast<const char*>(buffer.data().data()), inBuf);
            buffer.consume(inBuf);
            left -= inBuf;
            while (left > 0) {
              beast::get_lowest_layer(stream).expires_after(kIoTimeout);
              auto [rec, got] = co_await stream.async_read_some(
                  asio::buffer(chunk.data(), size_t(std::min<uint64_t>(left, chunk.size()))), tuple);
              if (rec) {
                LOG_ERROR("WebDAV request {} {}: upload broken off: {}", req.method, req.path, rec.message());
                co_return;  // the sink's destructor drops the partial upload
              }
              take(chunk.data(), got);
              left -= got;
            }
            bodyRead = true;
          }
          http::request_parser<http::buffer_body> p(std::move(hp));
          while (!bodyRead && !p.is_done()) {
            p.get().body().data = chunk.data();
            p.get().body().size = chunk.size();
            beast::get_lowest_layer(stream).expires_after(kIoTimeout);
            auto [rec, rn] = co_await http::async_read(stream, buffer, p, tuple);
            if (rec == http::error::need_buffer) rec = {};
            if (rec) {
              LOG_ERROR("WebDAV request {} {}: upload broken off: {}", req.method, req.path, rec.message());
              co_return;  // the sink's destructor drops the partial upload
            }
            take(chunk.data(), chunk.size() - p.get().body().size);
          }
          bodyRead = true;
          if (!failed) resp = sink->Finish();
        }
      } else if (readBody) {
        if (expectContinue) {
          http::response<http::empty_body> cont{http::status::continue_, version};
          auto [cec, cn] = co_await http::async_write(stream, cont, tuple);
          if (cec) co_return;
        }
        http::request_parser<http::string_body> p(std::move(hp));
        p.body_limit(kMaxSmallBody);
        beast::get_lowest_layer(stream).expires_after(kIoTimeout);
        auto [rec, rn] = co_await http::async_read(stream, buffer, p, tuple);
        if (rec == http::error::body_limit) {
          resp = Response::Text(413, "Request Entity Too Large");
          resp.closeConnection = true;
        } else if (rec) {
          co_return;
        } else {
          req.body = std::move(p.get().body());
          resp = router->Serve(req);
          if (resp.deferred) resp = co_await awaitDeferred(conn, std::move(resp));
        }
      } else {
        resp.closeConnection = true;
      }
      // An answer given before the body was read leaves that body on the wire: close after it,
      // unless there was none.
      if (resp.closeConnection && (bodyRead || hp.is_done())) resp.closeConnection = false;
      bool again = keepAlive && !resp.closeConnection && !draining;
      bool ok = co_await writeSimple(stream, req, resp, version, again);
      if (!ok || !again) co_return;
    }
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() {
  if (impl_ && !impl_->threads.empty()) (void)Shutdown(std::chrono::milliseconds(0), nullptr);
}

Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& address, std::shared_ptr<TLSConfig> tls,
                                                       std::shared_ptr<Handler> router, int threads) {
  auto impl = std::make_unique<Impl>();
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
  Impl* raw = impl.get();
  impl->work.emplace(impl->ioc.get_executor());
  asio::co_spawn(impl->ioc, raw->acceptLoop(), asio::detached);
  for (int i = 0; i < threads; ++i) impl->threads.emplace_back([raw] { raw->ioc.run(); });
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::LocalAddress() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? "" : net::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

Result<> HttpServer::Shutdown(std::chrono::milliseconds limit, const Ctx& ctx) {
  Impl& s = *impl_;
  s.draining = true;
  asio::post(s.ioc, [&s] {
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
