/*
 * Opens a WebSocket with blocking calls and lets a context end it from another thread. Dial fills
 * an Impl step by step: resolve, connect, watch, TLS handshake for wss, WebSocket handshake. A
 * DavWebSocket exists only once all of them succeeded; an early return destroys the Impl, which
 * closes what was opened. After a dial just one of the plain and secure streams is set, and Read
 * and Write use whichever that is. Close empties both, so later calls fail at once.
 */
#include "webdav/dav_ws_client.hpp"

#include <sys/socket.h>

#include <mutex>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "web/dav_http.hpp"

namespace zorv::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// 16 * 1,048,576 = 16,777,216 bytes. A longer message makes the read fail instead of growing the
// buffer further.
constexpr size_t kReadLimit = 16u << 20;

Error wsError(const char* step, const beast::error_code& ec) { return Error(std::string(step) + ": " + ec.message()); }

}  // namespace

// Members are destroyed in reverse order, so io and ssl must stay declared before the streams that
// use them.
struct DavWebSocket::Impl {
  asio::io_context io;
  asio::ssl::context ssl{asio::ssl::context::tls_client};
  std::optional<websocket::stream<tcp::socket>> plain;
  std::optional<websocket::stream<asio::ssl::stream<tcp::socket>>> secure;
  Ctx ctx;
  // Zero stands for no callback registered, and release then has none to remove.
  uint64_t cancelCb = 0;
  // The socket's descriptor for the context's end, which shuts it down from any thread: the
  // blocked read then returns. Cleared before the socket closes, so a late end touches nothing.
  std::mutex fdMu;
  int fd = -1;

  ~Impl() { release(); }

  // The descriptor is stored before the callback is registered, so a context that ends in between
  // still finds it.
  void watch(int socketFd) {
    {
      std::lock_guard g(fdMu);
      fd = socketFd;
    }
    if (ctx) cancelCb = ctx->OnCancel([this] { shutdownSocket(); });
  }
  // Shuts down without closing: the descriptor stays owned by the socket, so its number cannot
  // pass to another file meanwhile.
  void shutdownSocket() {
    std::lock_guard g(fdMu);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Runs from both Close and the destructor, so it must bear repetition: the second run finds no
  // callback and no open socket, and close errors are dropped.
  void release() {
    if (ctx && cancelCb) ctx->RemoveCallback(cancelCb);
    cancelCb = 0;
    {
      std::lock_guard g(fdMu);
      fd = -1;
    }
    beast::error_code ec;
    if (plain) beast::get_lowest_layer(*plain).close(ec);
    if (secure) beast::get_lowest_layer(*secure).close(ec);
  }
};

DavWebSocket::DavWebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DavWebSocket::~DavWebSocket() = default;

std::string chatWebSocketURL(const std::string& base) {
  std::string out = base;
  if (out.starts_with("https")) out.replace(0, 5, "wss");
  else if (auto at = out.find("http"); at != std::string::npos) out.replace(at, 4, "ws");
  return out + "/api/chat/ws";
}

Result<std::unique_ptr<DavWebSocket>> DavWebSocket::Dial(const Ctx& ctx, const std::string& url) {
  bool tls = url.starts_with("wss://");
  if (!tls && !url.starts_with("ws://")) return Failf("unsupported WebSocket URL {:?}", url);
  // The URL parser knows http and https; the rest of the text reads the same.
  auto parsed = web::ParseDavURL((tls ? "https" : "http") + url.substr(tls ? 3 : 2));
  if (!parsed) return std::unexpected(parsed.error());
  if (ctx && ctx->Done()) return std::unexpected(*ctx->Err());
  auto impl = std::make_unique<Impl>();
  impl->ctx = ctx;
  std::string port = parsed->port.empty() ? (tls ? "443" : "80") : parsed->port;
  beast::error_code ec;
  tcp::resolver resolver(impl->io);
  auto endpoints = resolver.resolve(parsed->host, port, ec);
  if (ec) return std::unexpected(wsError("resolve", ec));
  tcp::socket sock(impl->io);
  asio::connect(sock, endpoints, ec);
  if (ec) return std::unexpected(wsError("connect", ec));
  // Moving the socket into a stream below keeps its descriptor, so the context can also interrupt
  // both handshakes.
  impl->watch(sock.native_handle());
  std::string target = parsed->path + (parsed->query.empty() ? "" : "?" + parsed->query);
  std::string host = parsed->Authority();
  if (tls) {
    impl->ssl.set_verify_mode(asio::ssl::verify_none);
    auto& ws = impl->secure.emplace(std::move(sock), impl->ssl);
    boost::system::error_code ip;
    (void)asio::ip::make_address(parsed->host, ip);
    // The TLS server name field holds host names only, so it is set just when the host does not
    // parse as an IP address.
    if (ip) SSL_set_tlsext_host_name(ws.next_layer().native_handle(), parsed->host.c_str());
    ws.next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (ec) return std::unexpected(wsError("tls handshake", ec));
    ws.read_message_max(kReadLimit);
    ws.handshake(host, target, ec);
  } else {
    auto& ws = impl->plain.emplace(std::move(sock));
    ws.read_message_max(kReadLimit);
    ws.handshake(host, target, ec);
  }
  if (ec) return std::unexpected(wsError("handshake", ec));
  return std::unique_ptr<DavWebSocket>(new DavWebSocket(std::move(impl)));
}

Result<std::string> DavWebSocket::Read() {
  beast::flat_buffer buf;
  beast::error_code ec;
  websocket::close_reason reason;
  if (impl_->plain) {
    impl_->plain->read(buf, ec);
    if (ec) reason = impl_->plain->reason();
  } else if (impl_->secure) {
    impl_->secure->read(buf, ec);
    if (ec) reason = impl_->secure->reason();
  } else {
    return Fail("read: connection closed");
  }
  if (ec) {
    // Only a close frame sets the code and reason; after a dropped connection they keep their
    // earlier values.
    if (ec == websocket::error::closed) {
      closeCode_ = reason.code;
      closeReason_ = std::string(reason.reason.data(), reason.reason.size());
    }
    // The context's end shows up here as a failed read, so its own error is returned in place of
    // the socket's.
    if (impl_->ctx && impl_->ctx->Done()) return std::unexpected(*impl_->ctx->Err());
    return std::unexpected(wsError("read", ec));
  }
  return beast::buffers_to_string(buf.data());
}

Result<> DavWebSocket::Write(const std::string& text) {
  beast::error_code ec;
  if (impl_->plain) {
    impl_->plain->text(true);
    impl_->plain->write(asio::buffer(text), ec);
  } else if (impl_->secure) {
    impl_->secure->text(true);
    impl_->secure->write(asio::buffer(text), ec);
  } else {
    return Fail("write: connection closed");
  }
  if (ec) return std::unexpected(wsError("write", ec));
  return {};
}

// The close code and reason survive, as they live outside the Impl.
void DavWebSocket::Close() {
  impl_->release();
  impl_->plain.reset();
  impl_->secure.reset();
}

}  // namespace zorv::app
