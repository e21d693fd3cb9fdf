// The one instantiation of the WebSocket session over a TLS connection.
#include "web/websocket_session_impl.hpp"

namespace zorv::web::wsdetail {
template class Session<beast::ssl_stream<beast::tcp_stream>>;
}  // namespace zorv::web::wsdetail
