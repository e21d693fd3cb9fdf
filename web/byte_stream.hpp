// One byte stream type under the web services' HTTP and WebSocket code, whichever connection is
// below it: a plain TCP stream or TLS over one. Beast's HTTP and WebSocket operations are
// templates on their stream; written against this one they are compiled once instead of once per
// connection kind (each copy costs a minute of compiling). A read or write goes through one
// virtual call and one type-erased handler, small beside the system call under it.
//
// It is a Beast AsyncStream (and a WebSocket next layer: the teardown hooks below), with Beast's
// timeouts on the TCP stream at the bottom (Lowest()).
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace boost::beast {
template <class NextLayer>
class ssl_stream;  // boost/beast/ssl/ssl_stream.hpp: only byte_stream.cpp needs all of it
}  // namespace boost::beast

namespace zorv::web {

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using DoneHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // At most this many buffers of a sequence go into one read or write: a read or write of some
  // bytes may take fewer than it was offered, and Beast's sequences are shorter than this.
  static constexpr std::size_t kMaxBuffers = 16;
  template <class Buffer>
  class Buffers {
   public:
    using value_type = Buffer;
    using const_iterator = const Buffer*;
    template <class Sequence>
    explicit Buffers(const Sequence& seq) {
      auto it = boost::asio::buffer_sequence_begin(seq);
      auto end = boost::asio::buffer_sequence_end(seq);
      for (; it != end && n_ < kMaxBuffers; ++it) {
        Buffer b(*it);
        if (b.size() != 0) bufs_[n_++] = b;  // an empty one first would end a write early
      }
    }
    const Buffer* begin() const { return bufs_.data(); }
    const Buffer* end() const { return bufs_.data() + n_; }

   private:
    std::array<Buffer, kMaxBuffers> bufs_{};
    std::size_t n_ = 0;
  };
  using ConstBuffers = Buffers<boost::asio::const_buffer>;
  using MutableBuffers = Buffers<boost::asio::mutable_buffer>;

  // The stream must outlive this object and every operation started through it.
  static std::unique_ptr<ByteStream> Over(boost::beast::tcp_stream& stream);
  static std::unique_ptr<ByteStream> Over(boost::beast::ssl_stream<boost::beast::tcp_stream>& stream);
  static std::unique_ptr<ByteStream> Over(boost::beast::ssl_stream<boost::beast::tcp_stream&>& stream);

  virtual ~ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  executor_type get_executor() { return Lowest().get_executor(); }
  // The TCP stream at the bottom: its timeouts, its socket.
  boost::beast::tcp_stream& Lowest() { return lowest_; }
  // Bytes written to Lowest() go out as they are (no TLS above it).
  virtual bool Plain() const = 0;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, MutableBuffers bufs) {
          executor_type ex = boost::asio::get_associated_executor(handler, get_executor());
          readSome(bufs, std::move(ex), IoHandler(std::move(handler)));
        },
        token, MutableBuffers(buffers));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, ConstBuffers bufs) {
          executor_type ex = boost::asio::get_associated_executor(handler, get_executor());
          writeSome(bufs, std::move(ex), IoHandler(std::move(handler)));
        },
        token, ConstBuffers(buffers));
  }

  // Closing the connection at once (the WebSocket layer's, on a failure): the TCP socket.
  friend void beast_close_socket(ByteStream& s) {
    boost::system::error_code ignored;
    s.Lowest().socket().close(ignored);
  }
  // The WebSocket layer's closing of the connection below (for TLS, its close_notify first).
  friend void teardown(boost::beast::role_type role, ByteStream& s, boost::system::error_code& ec) {
    s.teardownNow(role, ec);
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, ByteStream& s, Handler&& handler) {
    executor_type ex = boost::asio::get_associated_executor(handler, s.get_executor());
    s.teardownAsync(role, std::move(ex), DoneHandler(std::forward<Handler>(handler)));
  }

 protected:
  explicit ByteStream(boost::beast::tcp_stream& lowest) : lowest_(lowest) {}

 private:
  // `ex` is the handler's own executor. The operations below post to a handler's executor, which
  // must then take blocking.never; a type-erased handler's executor does not in this Boost, so
  // the stream puts the handler's own one back.
  virtual void readSome(const MutableBuffers& bufs, executor_type ex, IoHandler handler) = 0;
  virtual void writeSome(const ConstBuffers& bufs, executor_type ex, IoHandler handler) = 0;
  virtual void teardownNow(boost::beast::role_type role, boost::system::error_code& ec) = 0;
  virtual void teardownAsync(boost::beast::role_type role, executor_type ex, DoneHandler handler) = 0;

  boost::beast::tcp_stream& lowest_;
};

}  // namespace zorv::web
