// The one instantiation of the HTTP transport's shared templates (http_messages.hpp).
#include <boost/beast/http/impl/basic_parser.ipp>

#include "web/http_messages.hpp"

namespace boost::beast::http {

template class basic_parser<true>;
template class basic_fields<std::allocator<char>>;

}  // namespace boost::beast::http
