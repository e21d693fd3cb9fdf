// The answers over a plain connection.
#include "web/http_write.hpp"

namespace zorv::web::httpdetail {
template asio::awaitable<bool> WriteSimple(PlainStream&, const Request&, Response&, unsigned, bool);
template asio::awaitable<bool> WriteContinue(PlainStream&, unsigned);
}  // namespace zorv::web::httpdetail
