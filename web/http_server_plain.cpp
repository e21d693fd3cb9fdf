// The plain HTTP path of a connection.
#include "web/http_session.hpp"

namespace zorv::web::httpdetail {

asio::awaitable<void> ServePlain(HttpServer::Impl& server, asio::ip::tcp::socket sock, std::shared_ptr<Conn> conn,
                                 std::string remote) {
  beast::tcp_stream stream(std::move(sock));
  ConnEnd end{*conn};
  conn->stream = &stream;
  co_await Session(server, stream, *conn, remote, false);
  beast::error_code ec;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace zorv::web::httpdetail
