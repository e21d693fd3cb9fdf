// The answers over a TLS connection.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "web/http_write.hpp"

namespace zorv::web::httpdetail {
template asio::awaitable<bool> WriteSimple(TLSStream&, const Request&, Response&, unsigned, bool);
template asio::awaitable<bool> WriteContinue(TLSStream&, unsigned);
}  // namespace zorv::web::httpdetail
