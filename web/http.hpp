// The request and answer the handlers work on, apart from the transport: small bodies arrive
// whole, large ones stream (uploads into an UploadSink, downloads out of an open File).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/fields.hpp>

#include "web/filesystem.hpp"

namespace zorv::web {

class WebSocketConn;
class WebSocketHandler;

using Headers = boost::beast::http::fields;

struct Request {
  std::string method;
  std::string target;  // as received
  std::string path;  // decoded and cleaned, rooted ("/a/b")
  Headers headers;
  std::string body;  // whole body, for methods that do not stream
  std::string remoteAddr;  // peer's address, without port
  bool secure = false;  // came over TLS
  bool forwarded = false;  // handed in by the forwarding layer, not accepted by the server itself
  // Set, from another thread, once the server cuts the connection off (a stop past its limit):
  // a handler with long work gives up then. May be absent.
  const std::atomic<bool>* cut = nullptr;

  bool Cut() const { return cut && cut->load(std::memory_order_relaxed); }

  std::string_view Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string_view() : std::string_view(it->value().data(), it->value().size());
  }
};

// Opens what a WebSocket route does with an upgraded connection (web/websocket.hpp).
using WebSocketOpen = std::function<std::shared_ptr<WebSocketHandler>(std::shared_ptr<WebSocketConn>, const Request&)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A streamed body: `length` bytes of `file` from `offset` (body stays empty).
  std::shared_ptr<File> file;
  int64_t offset = 0, length = 0;
  // Keeps the connection from being reused after this answer (the request body was not read).
  bool closeConnection = false;
  // An answer that is not ready yet (a long poll): the transport calls this with the
  // connection's executor (for work that must end with the server: keep nothing of it past the
  // answer) and a function that delivers the real answer. Call that once, from any thread, at any
  // time: after the connection has gone (closed by the peer or a stop) it does nothing. No
  // server thread waits meanwhile. Nothing else of this Response is used.
  std::function<void(boost::asio::any_io_executor, std::function<void(Response)>)> deferred;

  void Set(std::string_view name, std::string_view value) { headers.set(name, value); }
  static Response Text(int status, std::string text) {
    Response r;
    r.status = status;
    r.Set("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(text) + "\n";
    return r;
  }
};

// Takes an upload's body as it arrives; Finish gives the answer. Destroying an unfinished sink
// abandons the upload.
class UploadSink {
 public:
  virtual ~UploadSink() = default;
  virtual Result<> Write(std::string_view chunk) = 0;
  virtual Response Finish() = 0;
  // The answer when a Write failed.
  virtual Response Failed(const Error& err) = 0;
};

using UploadStart = std::variant<Response, std::unique_ptr<UploadSink>>;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Response Serve(Request& req) = 0;
  // Called for PUT before its body is read: a sink for the body, or the answer at once.
  virtual UploadStart BeginUpload(Request& req) = 0;
  // For a WebSocket upgrade request: the opener of the route that takes it, or empty to serve
  // the request as plain HTTP.
  virtual WebSocketOpen TakeWebSocket(const Request&) { return {}; }
};

}  // namespace zorv::web
