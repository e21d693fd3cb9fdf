// The answers of the request loop, over the connection's byte stream.
#include "web/http_write.hpp"

#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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

void logShrank(const Request& req) { LOG_ERROR("WebDAV request {} {}: file shrank while sent", req.method, req.path); }

// A file body over plain TCP goes from the file to the socket inside the kernel (sendfile),
// without a copy through this process. Moves off and left along; nullopt when this file cannot
// be sent so (the rest then goes the copying way), else whether the connection is still good.
asio::awaitable<std::optional<bool>> sendFile(ByteStream& stream, const Request& req, int fd, int64_t& off,
                                              int64_t& left) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  auto& sock = stream.Lowest().socket();
  boost::system::error_code ec;
  sock.native_non_blocking(true, ec);
  if (ec) co_return std::nullopt;
  struct Restore {
    asio::ip::tcp::socket& s;
    ~Restore() {
      boost::system::error_code ignored;
      if (s.is_open()) s.native_non_blocking(false, ignored);
    }
  } restore{sock};
  while (left > 0) {
    off_t at = off_t(off);
    ssize_t n = ::sendfile(sock.native_handle(), fd, &at, size_t(std::min<int64_t>(left, 16 * int64_t(kChunk))));
    if (n > 0) {
      off += n;
      left -= n;
      continue;
    }
    if (n == 0) {
      // The file shrank under us: the promised length cannot be kept, so end the connection
      // rather than send a short body as if it were whole.
      logShrank(req);
      co_return false;
    }
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS) co_return std::nullopt;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    // The socket is full: wait until it takes more, at most kIoTimeout (a stop closes the
    // socket, which ends the wait too).
    auto expired = std::make_shared<bool>(false);
    asio::steady_timer timer(stream.get_executor(), kIoTimeout);
    timer.async_wait([expired, s = &sock](boost::system::error_code e) {
      if (e) return;
      *expired = true;
      boost::system::error_code ignored;
      s->cancel(ignored);
    });
    auto [wec] = co_await sock.async_wait(asio::socket_base::wait_write, tuple);
    timer.cancel();
    if (wec || *expired) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> writeFile(ByteStream& stream, const Request& req, Response& resp, unsigned version, bool keepAlive) {
  std::string head = FileHead(req, resp, version, keepAlive);
  if (!co_await writeBytes(stream, asio::buffer(head))) co_return false;
  if (req.method == "HEAD") co_return true;
  int64_t off = resp.offset, left = resp.length;
  if (int fd = resp.file->NativeHandle(); fd >= 0 && stream.Plain() && left > 0) {
    if (auto sent = co_await sendFile(stream, req, fd, off, left)) co_return *sent;
  }
  std::vector<char> buf(size_t(std::min<int64_t>(left, kChunk)));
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
