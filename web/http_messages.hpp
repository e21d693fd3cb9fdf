// Internal to the HTTP transport: the request parser and the header container that the plain
// and the TLS paths both use, compiled once in http_messages.cpp instead of once in each path.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/fields.hpp>

namespace boost::beast::http {

extern template class basic_parser<true>;
extern template class basic_fields<std::allocator<char>>;

}  // namespace boost::beast::http
