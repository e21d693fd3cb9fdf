// Internal to the HTTP transport: a body streamed from its file in chunks, so memory stays flat
// in the size of the file. Included only by the files that compile it, one per stream.
#pragma once

#include <algorithm>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include "base/log.hpp"
#include "web/http_messages.hpp"
#include "web/http_server_impl.hpp"

namespace zorv::web::httpdetail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

template <class Stream>
asio::awaitable<bool> WriteFile(Stream& stream, const Request& req, Response& resp, unsigned version, bool keepAlive) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  http::response<http::buffer_body> res{http::int_to_status(unsigned(resp.status)), version};
  for (auto& f : resp.headers) res.set(f.name_string(), f.value());
  res.keep_alive(keepAlive);
  res.set(http::field::server, "Zorv");
  bool head = req.method == "HEAD";
  if (!head) res.content_length(uint64_t(resp.length));
  res.body().data = nullptr;
  res.body().more = !head && resp.length > 0;
  http::response_serializer<http::buffer_body> sr{res};
  beast::get_lowest_layer(stream).expires_after(kIoTimeout);
  auto [hec, hn] = co_await http::async_write_header(stream, sr, tuple);
  if (hec || head) co_return !hec;
  std::vector<char> buf(size_t(std::min<int64_t>(resp.length, kChunk)));
  int64_t off = resp.offset, left = resp.length;
  while (left > 0) {
    auto n = resp.file->ReadAt(std::span(buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size())))), off);
    if (!n || *n == 0) {
      // The file shrank or failed under us: the promised length cannot be kept, so end the
      // connection rather than send a short body as if it were whole.
      LOG_ERROR("WebDAV request {} {}: {}", req.method, req.path, n ? Error("file shrank while sent") : n.error());
      co_return false;
    }
    res.body().data = buf.data();
    res.body().size = *n;
    res.body().more = true;
    beast::get_lowest_layer(stream).expires_after(kIoTimeout);
    auto [ec, w] = co_await http::async_write(stream, sr, tuple);
    if (ec && ec != http::error::need_buffer) co_return false;
    off += int64_t(*n);
    left -= int64_t(*n);
  }
  res.body().data = nullptr;
  res.body().more = false;
  auto [ec, w] = co_await http::async_write(stream, sr, tuple);
  co_return !ec;
}

}  // namespace zorv::web::httpdetail
