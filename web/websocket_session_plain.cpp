// The one instantiation of the WebSocket session over a plain connection.
#include "web/websocket_session_impl.hpp"

namespace zorv::web::wsdetail {
template class Session<beast::tcp_stream>;
}  // namespace zorv::web::wsdetail
