// A file's body over a plain connection.
#include "web/http_write_file.hpp"

namespace zorv::web::httpdetail {
template asio::awaitable<bool> WriteFile(PlainStream&, const Request&, Response&, unsigned, bool);
}  // namespace zorv::web::httpdetail
