// Internal to the HTTP transport: the answers of the request loop, small bodies whole (files are
// streamed by http_write_file.hpp). Included only by the files that compile them, one per stream.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "web/http_messages.hpp"
#include "web/http_server_impl.hpp"

namespace zorv::web::httpdetail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// A body streamed from its file (http_write_file.hpp, compiled once per stream of its own).
template <class Stream>
asio::awaitable<bool> WriteFile(Stream& stream, const Request& req, Response& resp, unsigned version, bool keepAlive);
extern template asio::awaitable<bool> WriteFile(PlainStream&, const Request&, Response&, unsigned, bool);
extern template asio::awaitable<bool> WriteFile(TLSStream&, const Request&, Response&, unsigned, bool);

template <class Stream>
asio::awaitable<bool> WriteSimple(Stream& stream, const Request& req, Response& resp, unsigned version, bool keepAlive) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  if (resp.file) {
    co_return co_await WriteFile(stream, req, resp, version, keepAlive);
  }
  http::response<http::string_body> res{http::int_to_status(unsigned(resp.status)), version};
  for (auto& f : resp.headers) res.set(f.name_string(), f.value());
  bool headLength = req.method == "HEAD" && resp.headers.count(http::field::content_length);
  res.body() = std::move(resp.body);
  if (!headLength) res.prepare_payload();
  res.keep_alive(keepAlive);
  res.set(http::field::server, "Zorv");
  beast::get_lowest_layer(stream).expires_after(kIoTimeout);
  if (headLength) {
    http::response_serializer<http::string_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(stream, sr, tuple);
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream, res, tuple);
  co_return !ec;
}

template <class Stream>
asio::awaitable<bool> WriteContinue(Stream& stream, unsigned version) {
  http::response<http::empty_body> cont{http::status::continue_, version};
  auto [ec, n] = co_await http::async_write(stream, cont, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

}  // namespace zorv::web::httpdetail
