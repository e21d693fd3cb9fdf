// The request loop of one connection, over the byte stream of either kind of connection.
#include <algorithm>
#include <optional>
#include <tuple>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/log.hpp"
#include "web/byte_stream.hpp"
#include "web/http_messages.hpp"
#include "web/http_server_impl.hpp"
#include "web/http_write.hpp"
#include "web/path.hpp"
#include "web/websocket_session.hpp"

namespace zorv::web::httpdetail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Bodies read whole (XML, chat and call messages; uploads stream instead): Apache's limit for
// WebDAV request bodies.
constexpr uint64_t kMaxSmallBody = 1000000;
// Request targets longer than Apache's request line limit are refused with 414.
constexpr size_t kMaxTarget = 8190;

// A body must keep up a minimum rate, as Apache's mod_reqtimeout asks by default: it may take
// the window, and one second more for every kMinBodyRate bytes it brought. A client trickling a
// body holds its connection no longer than that.
constexpr uint64_t kMinBodyRate = 500;  // bytes per second
std::atomic<int64_t> bodyRateWindowMs{20000};
// A body's buffer starts this small and grows while reads fill it, so a connection that sends
// little holds little.
constexpr size_t kFirstChunk = 4096;

class BodyPace {
 public:
  explicit BodyPace(Conn& conn) : conn_(conn) {
    publish();
    conn_.readingBody = true;
  }
  ~BodyPace() { conn_.readingBody = false; }
  BodyPace(const BodyPace&) = delete;
  BodyPace& operator=(const BodyPace&) = delete;

  // The next read ends at the body's deadline, or after kIoTimeout without data.
  void Arm(ByteStream& stream) const {
    stream.Lowest().expires_at(std::min(deadline(), std::chrono::steady_clock::now() + kIoTimeout));
  }
  // Counts bytes that arrived; grows the buffer when they filled it.
  void Took(size_t n, std::vector<char>& chunk) {
    got_ += n;
    publish();
    if (n == chunk.size() && chunk.size() < kChunk) chunk.resize(std::min(chunk.size() * 2, kChunk));
  }

 private:
  std::chrono::steady_clock::time_point deadline() const {
    return start_ + std::chrono::milliseconds(bodyRateWindowMs.load()) +
           std::chrono::milliseconds(got_ / kMinBodyRate * 1000);
  }
  void publish() { conn_.bodyDeadline = deadline().time_since_epoch().count(); }

  Conn& conn_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  uint64_t got_ = 0;
};

// g++ 12 pairs the coroutine frame's allocation (asio's recycling operator new) with a plain
// free once it inlines the frame's operators, and warns about a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> Session(HttpServer::Impl& server, ByteStream& stream, Conn& conn, const std::string& remote,
                              bool secure) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    conn.idle = true;
    conn.awaitingHeader = true;
    if (server.draining) co_return;
    http::request_parser<http::empty_body> hp;
    hp.header_limit(64 * 1024);
    hp.body_limit(boost::none);
    // The whole header (and, between requests, the wait for it) within kHeaderTimeout, so a
    // client trickling bytes cannot hold a descriptor for long; an idle keep-alive connection
    // closes after as long.
    stream.Lowest().expires_after(kHeaderTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, hp, tuple);
    if (ec == http::error::header_limit) {
      Response big = Response::Text(431, "Request Header Fields Too Large");
      Request none;
      co_await WriteSimple(stream, none, big, 11, false);
      co_return;
    }
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted && ec != beast::error::timeout &&
          ec != asio::error::eof && ec != asio::error::connection_reset && buffer.size() > 0) {
        Response bad = Response::Text(400, "Bad Request");
        Request none;
        co_await WriteSimple(stream, none, bad, 11, false);
      }
      co_return;
    }
    conn.idle = false;
    conn.awaitingHeader = false;
    auto& h = hp.get();
    unsigned version = h.version();
    Request req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    req.remoteAddr = remote;
    req.secure = secure;
    req.cut = &conn.cut;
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
    bool mustClose = false;  // what follows on the wire cannot be told apart from this request
    if (h.count(http::field::transfer_encoding) && !hp.chunked()) {
      // A coding this server does not read leaves the body's end unknown: taking it as no body
      // would run the body's bytes as the next request.
      resp = Response::Text(400, "Bad Request: unsupported Transfer-Encoding");
      readBody = false;
      mustClose = true;
    } else if (size_t hosts = h.count(http::field::host); hosts > 1 || (hosts == 0 && version >= 11)) {
      // RFC 9112: an HTTP/1.1 request names exactly one Host; two could be read two ways.
      resp = Response::Text(400, "Bad Request: one Host header is required");
      readBody = false;
    } else if (h.target().size() > kMaxTarget) {
      resp = Response::Text(414, "URI Too Long");
      readBody = false;
    } else if (req.method != "PUT" && hp.content_length() && *hp.content_length() > kMaxSmallBody) {
      resp = Response::Text(413, "Request Entity Too Large");
      readBody = false;
    } else if (!decoded || !cleaned) {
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
      if (auto open = server.router->TakeWebSocket(req)) {
        // An open WebSocket is never idle long enough to be closed for a newcomer: they may take
        // only a share of the connections, so the rest stay for everything else.
        if (server.webSockets.fetch_add(1) >= server.maxWebSockets) {
          --server.webSockets;
          resp = Response::Text(503, "Service Unavailable: too many WebSocket connections");
          resp.Set("Retry-After", "10");
          readBody = false;
        } else {
          struct Count {
            std::atomic<size_t>& n;
            ~Count() { --n; }
          } count{server.webSockets};
          conn.idle = true;  // a stop closes it at once, as it does a connection between requests
          auto ws = std::make_shared<wsdetail::Session>(stream, conn.strand, std::move(req));
          co_await ws->Serve(h, std::move(open));
          co_return;
        }
      }
    }

    if (readBody && req.method == "PUT") {
      UploadStart start = server.router->BeginUpload(req);
      if (auto* r = std::get_if<Response>(&start)) {
        resp = std::move(*r);
      } else {
        auto sink = std::move(std::get<std::unique_ptr<UploadSink>>(start));
        if (expectContinue) {
          if (!co_await WriteContinue(stream, version)) co_return;
        }
        std::vector<char> chunk(kFirstChunk);
        BodyPace pace(conn);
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
            pace.Arm(stream);
            auto [rec, got] = co_await stream.async_read_some(
                asio::buffer(chunk.data(), size_t(std::min<uint64_t>(left, chunk.size()))), tuple);
            if (rec) {
              LOG_ERROR("WebDAV request {} {}: upload broken off: {}", req.method, req.path, rec.message());
              co_return;  // the sink's destructor drops the partial upload
            }
            take(chunk.data(), got);
            left -= got;
            pace.Took(got, chunk);
          }
          bodyRead = true;
        }
        http::request_parser<http::buffer_body> p(std::move(hp));
        while (!bodyRead && !p.is_done()) {
          p.get().body().data = chunk.data();
          p.get().body().size = chunk.size();
          pace.Arm(stream);
          auto [rec, rn] = co_await http::async_read(stream, buffer, p, tuple);
          if (rec == http::error::need_buffer) rec = {};
          if (rec) {
            LOG_ERROR("WebDAV request {} {}: upload broken off: {}", req.method, req.path, rec.message());
            co_return;  // the sink's destructor drops the partial upload
          }
          size_t filled = chunk.size() - p.get().body().size;
          take(chunk.data(), filled);
          pace.Took(filled, chunk);
        }
        bodyRead = true;
        if (!failed) resp = sink->Finish();
      }
    } else if (readBody) {
      if (expectContinue) {
        if (!co_await WriteContinue(stream, version)) co_return;
      }
      // Read as it arrives rather than into room for the whole announced length.
      http::request_parser<http::buffer_body> p(std::move(hp));
      p.body_limit(kMaxSmallBody);
      std::vector<char> chunk(kFirstChunk);
      std::optional<BodyPace> pace;
      if (!p.is_done()) pace.emplace(conn);
      beast::error_code rec;
      while (!p.is_done()) {
        p.get().body().data = chunk.data();
        p.get().body().size = chunk.size();
        pace->Arm(stream);
        std::tie(rec, std::ignore) = co_await http::async_read(stream, buffer, p, tuple);
        if (rec == http::error::need_buffer) rec = {};
        if (rec) break;
        size_t filled = chunk.size() - p.get().body().size;
        req.body.append(chunk.data(), filled);
        pace->Took(filled, chunk);
      }
      pace.reset();
      if (rec == http::error::body_limit) {
        resp = Response::Text(413, "Request Entity Too Large");
        resp.closeConnection = true;
      } else if (rec) {
        co_return;
      } else {
        resp = server.router->Serve(req);
        if (resp.deferred) {
          auto answer = co_await AwaitDeferred(conn, std::move(resp));
          if (!answer) co_return;
          resp = std::move(*answer);
        }
      }
    } else {
      resp.closeConnection = true;
    }
    // An answer given before the body was read leaves that body on the wire: close after it,
    // unless there was none.
    if (resp.closeConnection && (bodyRead || hp.is_done())) resp.closeConnection = false;
    bool again = keepAlive && !resp.closeConnection && !mustClose && !server.draining;
    bool ok = co_await WriteSimple(stream, req, resp, version, again);
    if (!ok || !again) co_return;
  }
}

#pragma GCC diagnostic pop

}  // namespace zorv::web::httpdetail
