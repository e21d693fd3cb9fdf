// The plain HTTP path of a connection.
#include <boost/asio/ip/tcp.hpp>

#include "web/byte_stream.hpp"
#include "web/http_server_impl.hpp"

namespace zorv::web::httpdetail {

namespace asio = boost::asio;
namespace beast = boost::beast;

asio::awaitable<void> ServePlain(HttpServer::Impl& server, asio::ip::tcp::socket sock, std::shared_ptr<Conn> conn,
                                 std::string remote) {
  beast::tcp_stream stream(std::move(sock));
  ConnEnd end{*conn};
  // From here closeConn, running on this same strand, can shut the socket down and end a read or
  // write that Session is waiting on.
  conn->stream = &stream;
  auto io = ByteStream::Over(stream);
  co_await Session(server, *io, *conn, remote, false);
  beast::error_code ec;
  // Ends only the sending side, after any answer still queued; an error here changes nothing.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace zorv::web::httpdetail
