// Internal to the HTTP transport: the request loop of one connection over either stream, and
// its answers (small bodies whole, files streamed in chunks). Included only by the plain and
// the TLS path's files, each instantiating it for its own stream.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/log.hpp"
#include "web/http_messages.hpp"
#include "web/http_server_impl.hpp"
#include "web/path.hpp"
#include "web/websocket_session.hpp"

namespace zorv::web::httpdetail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// The buffer for a file's body and for an upload, 1 MiB (1,048,576 bytes): a transfer holds at
// most this much of the body in it, whatever the full size.
constexpr size_t kChunk = 1 << 20;
constexpr uint64_t kMaxSmallBody = 16 << 20;  // XML bodies; uploads stream instead
// Covers the wait for the next request and the reading of its header together, as both happen in
// one read.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
// Set anew before each chunk of a file or an upload, so it bounds one stalled step and not the
// whole transfer.
constexpr auto kIoTimeout = std::chrono::seconds(120);

// Sends the header, then resp.length bytes of the file from resp.offset on: offset 100 and length
// 50 announce 50 bytes and read from 100. False means the connection cannot carry another request.
template <class Stream>
asio::awaitable<bool> WriteFile(Stream& stream, const Request& req, Response& resp, unsigned version, bool keepAlive) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  http::response<http::buffer_body> res{http::int_to_status(unsigned(resp.status)), version};
  for (auto& f : resp.headers) res.set(f.name_string(), f.value());
  res.keep_alive(keepAlive);
  res.set(http::field::server, "Zorv");
  bool head = req.method == "HEAD";
  // A HEAD answer keeps whatever length resp.headers carries; for other methods the length of the
  // part sent replaces it.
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
    // need_buffer only says that the serializer has used up this chunk and wants the next one.
    if (ec && ec != http::error::need_buffer) co_return false;
    off += int64_t(*n);
    left -= int64_t(*n);
  }
  // No data and no more to come lets the serializer finish the message; an empty file gets here
  // without a pass through the loop.
  res.body().data = nullptr;
  res.body().more = false;
  auto [ec, w] = co_await http::async_write(stream, sr, tuple);
  co_return !ec;
}

template <class Stream>
asio::awaitable<bool> WriteSimple(Stream& stream, const Request& req, Response& resp, unsigned version, bool keepAlive) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  if (resp.file) {
    co_return co_await WriteFile(stream, req, resp, version, keepAlive);
  }
  http::response<http::string_body> res{http::int_to_status(unsigned(resp.status)), version};
  for (auto& f : resp.headers) res.set(f.name_string(), f.value());
  bool headLength = req.method == "HEAD" && resp.headers.count(http::field::content_length);
  res.body() = std::move(resp.body);
  // prepare_payload sets the length from the body held here, which would overwrite the length a
  // HEAD answer states for a body it does not send.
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

// The request loop of one connection, until it closes, fails, or the server drains.
template <class Stream>
asio::awaitable<void> Session(HttpServer::Impl& server, Stream& stream, Conn& conn, const std::string& remote,
                              bool secure) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  // Lives across requests: a read may take in bytes of the next request, and they must still be
  // here on the next pass.
  beast::flat_buffer buffer;
  for (;;) {
    conn.idle = true;
    // Checked before waiting, so that a drain begun during the last answer ends the loop here and
    // not after an idle wait.
    if (server.draining) co_return;
    // Parses the header alone; the body's parser is made from this one later, once method and path
    // have decided how the body is read.
    http::request_parser<http::empty_body> hp;
    hp.header_limit(64 * 1024);
    // Beast checks a stated length while parsing the header, so its default limit would refuse
    // large uploads here.
    hp.body_limit(boost::none);
    beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
    auto [ec, n] = co_await http::async_read_header(stream, buffer, hp, tuple);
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
    // The traversal check sees the path without its query and after decoding: "/a/%2e%2e/b?x=1" is
    // checked as "/a/../b".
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
      if (auto open = server.router->TakeWebSocket(req)) {
        conn.idle = true;  // a stop closes it at once, as it does a connection between requests
        auto ws = std::make_shared<wsdetail::Session<Stream>>(stream, conn.strand, std::move(req));
        co_await ws->Serve(h, std::move(open));
        co_return;
      }
    }

    if (readBody && req.method == "PUT") {
      UploadStart start = server.router->BeginUpload(req);
      // A Response here refuses the upload before its body is read, so no "100 Continue" is sent
      // for it.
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
        // After a failed write the rest of the body is still read but dropped, so the connection
        // stands at the end of this request when the failure is answered.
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
          // The header read may have brought in body bytes already. With 100 bytes left and 300 in
          // the buffer, 100 are taken and 200 stay for the next request.
          size_t inBuf = std::min<uint64_t>(left, buffer.size());
          take(static_cast<const char*>(buffer.data().data()), inBuf);
          buffer.consume(inBuf);
          left -= inBuf;
          while (left > 0) {
            beast::get_lowest_layer(stream).expires_after(kIoTimeout);
            // Asks for no more than is left, since bytes read past the body would end up in the
            // upload and be lost to the next request.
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
        // Takes over the parsed header and goes on with the body; when the body was read above,
        // this parser is built but does not run.
        http::request_parser<http::buffer_body> p(std::move(hp));
        while (!bodyRead && !p.is_done()) {
          p.get().body().data = chunk.data();
          p.get().body().size = chunk.size();
          beast::get_lowest_layer(stream).expires_after(kIoTimeout);
          auto [rec, rn] = co_await http::async_read(stream, buffer, p, tuple);
          // A full chunk ends the read with need_buffer, which is no failure.
          if (rec == http::error::need_buffer) rec = {};
          if (rec) {
            LOG_ERROR("WebDAV request {} {}: upload broken off: {}", req.method, req.path, rec.message());
            co_return;  // the sink's destructor drops the partial upload
          }
          // The parser leaves the unused room in size: 1,048,576 less 1,000,000 left over means
          // 48,576 bytes arrived.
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
      // One deadline for the whole body, as a single read collects it.
      beast::get_lowest_layer(stream).expires_after(kIoTimeout);
      auto [rec, rn] = co_await http::async_read(stream, buffer, p, tuple);
      if (rec == http::error::body_limit) {
        resp = Response::Text(413, "Request Entity Too Large");
        resp.closeConnection = true;
      } else if (rec) {
        co_return;
      } else {
        req.body = std::move(p.get().body());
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
    // Also goes into the answer's header through WriteSimple, so the client learns whether the
    // connection stays open.
    bool again = keepAlive && !resp.closeConnection && !server.draining;
    bool ok = co_await WriteSimple(stream, req, resp, version, again);
    if (!ok || !again) co_return;
  }
}

}  // namespace zorv::web::httpdetail
