// The answers of the request loop, over the connection's byte stream.
#include "web/http_write.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.hpp"
#include "web/byte_stream.hpp"

namespace zorv::web::httpdetail {

namespace asio = boost::asio;

namespace {

// Writes both buffers whole; false once the connection failed.
asio::awaitable<bool> writeBytes(ByteStream& stream, asio::const_buffer first, asio::const_buffer second = {}) {
  stream.Lowest().expires_after(kIoTimeout);
  // A span, not the array itself: asio's write of a two-buffer array hands the stream the spent
  // first buffer again, and Beast's TLS stream takes that for a write of nothing, which ends the
  // write early (the body is never sent).
  std::array<asio::const_buffer, 2> bufs{first, second};
  std::span<const asio::const_buffer> seq(bufs);
  auto [ec, n] = co_await asio::async_write(stream, seq, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> writeFile(ByteStream& stream, const Request& req, Response& resp, unsigned version, bool keepAlive) {
  std::string head = FileHead(req, resp, version, keepAlive);
  if (!co_await writeBytes(stream, asio::buffer(head))) co_return false;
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
    if (!co_await writeBytes(stream, asio::buffer(buf.data(), *n))) co_return false;
    off += int64_t(*n);
    left -= int64_t(*n);
  }
  co_return true;
}

}  // namespace

asio::awaitable<bool> WriteSimple(ByteStream& stream, const Request& req, Response& resp, unsigned version, bool keepAlive) {
  if (resp.file) co_return co_await writeFile(stream, req, resp, version, keepAlive);
  AnswerHead head = SimpleHead(req, resp, version, keepAlive);
  co_return co_await writeBytes(stream, asio::buffer(head.bytes),
                                head.body ? asio::buffer(resp.body) : asio::const_buffer());
}

asio::awaitable<bool> WriteContinue(ByteStream& stream, unsigned version) {
  std::string head = ContinueHead(version);
  co_return co_await writeBytes(stream, asio::buffer(head));
}

}  // namespace zorv::web::httpdetail
