// A file's body over a TLS connection.
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "web/http_write_file.hpp"

namespace zorv::web::httpdetail {
template asio::awaitable<bool> WriteFile(TLSStream&, const Request&, Response&, unsigned, bool);
}  // namespace zorv::web::httpdetail
