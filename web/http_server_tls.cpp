// The TLS path of a connection: handshake, the request loop, then the TLS close.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/ssl.hpp>

#include "web/byte_stream.hpp"
#include "web/http_server_impl.hpp"

namespace zorv::web::httpdetail {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<void> ServeTLS(HttpServer::Impl& server, asio::ip::tcp::socket sock, std::shared_ptr<Conn> conn,
                               std::string remote) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  // acceptLoop takes this path only when tls is set, so the dereference holds.
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *server.tls->ctx);
  ConnEnd end{*conn};
  conn->stream = &beast::get_lowest_layer(stream);
  // One deadline covers the whole handshake, however many reads it takes; Session sets its own
  // before each header.
  conn->stream->expires_after(kHeaderTimeout);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
  if (!hec) {
    auto io = ByteStream::Over(stream);
    co_await Session(server, *io, *conn, remote, true);
    // Replaces whatever deadline Session left, so a client that never answers the TLS close holds
    // the connection five seconds at most.
    conn->stream->expires_after(std::chrono::seconds(5));
    // The tuple form returns an error instead of throwing, and it is dropped.
    co_await stream.async_shutdown(tuple);
  }
}

}  // namespace zorv::web::httpdetail
