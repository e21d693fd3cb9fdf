// Internal to the HTTP transport: the answers of the request loop, small bodies whole and files
// streamed in chunks. Beast's serializer makes the bytes before the body once, for both streams
// (http_write_head.cpp); the per-stream code only writes bytes, so it instantiates one write
// over each stream instead of Beast's whole message writer. Included only by the files that
// compile it, one per stream.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include "base/log.hpp"
#include "web/http_server_impl.hpp"

namespace zorv::web::httpdetail {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A small answer's status line and fields and the blank line, with the whole answer chunked in
// it when its fields ask for chunks; `body` says whether resp.body follows as it stands.
struct AnswerHead {
  std::string bytes;
  bool body = false;
};
AnswerHead SimpleHead(const Request& req, Response& resp, unsigned version, bool keepAlive);
// The same for a body streamed from its file, which follows unless the request was HEAD.
std::string FileHead(const Request& req, const Response& resp, unsigned version, bool keepAlive);
// The interim "100 Continue".
std::string ContinueHead(unsigned version);

// Writes both buffers whole; false once the connection failed.
template <class Stream>
asio::awaitable<bool> WriteBytes(Stream& stream, asio::const_buffer first, asio::const_buffer second = {}) {
  beast::get_lowest_layer(stream).expires_after(kIoTimeout);
  // A span, not the array itself: asio's write of a two-buffer array hands the stream the spent
  // first buffer again, and Beast's TLS stream takes that for a write of nothing, which ends the
  // write early (the body is never sent).
  std::array<asio::const_buffer, 2> bufs{first, second};
  std::span<const asio::const_buffer> seq(bufs);
  auto [ec, n] = co_await asio::async_write(stream, seq, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

template <class Stream>
asio::awaitable<bool> WriteFile(Stream& stream, const Request& req, Response& resp, unsigned version, bool keepAlive) {
  std::string head = FileHead(req, resp, version, keepAlive);
  if (!co_await WriteBytes(stream, asio::buffer(head))) co_return false;
  if (req.method == "HEAD") co_return true;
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
    if (!co_await WriteBytes(stream, asio::buffer(buf.data(), *n))) co_return false;
    off += int64_t(*n);
    left -= int64_t(*n);
  }
  co_return true;
}

template <class Stream>
asio::awaitable<bool> WriteSimple(Stream& stream, const Request& req, Response& resp, unsigned version, bool keepAlive) {
  if (resp.file) co_return co_await WriteFile(stream, req, resp, version, keepAlive);
  AnswerHead head = SimpleHead(req, resp, version, keepAlive);
  co_return co_await WriteBytes(stream, asio::buffer(head.bytes),
                                head.body ? asio::buffer(resp.body) : asio::const_buffer());
}

template <class Stream>
asio::awaitable<bool> WriteContinue(Stream& stream, unsigned version) {
  std::string head = ContinueHead(version);
  co_return co_await WriteBytes(stream, asio::buffer(head));
}

}  // namespace zorv::web::httpdetail
