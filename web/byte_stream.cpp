// The byte stream over each kind of connection: the only place Beast's TLS reads and writes are
// compiled for the web services' server and client.
#include "web/byte_stream.hpp"
#include <type_traits>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace zorv::web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Forwards each virtual call to the same operation of the wrapped stream. It holds a reference and
// owns nothing.
template <class Stream>
class StreamOver final : public ByteStream {
 public:
  // get_lowest_layer goes down through TLS, if there is any, so the base class reaches the
  // timeouts and the socket of the TCP stream in each case.
  explicit StreamOver(Stream& s) : ByteStream(beast::get_lowest_layer(s)), s_(s) {}
  bool Plain() const override { return std::is_same_v<Stream, beast::tcp_stream>; }

 private:
  void readSome(const MutableBuffers& bufs, executor_type ex, IoHandler handler) override {
    // Binding `ex` makes the completion run on the caller's executor and not on the one of the
    // type-erased handler.
    s_.async_read_some(bufs, asio::bind_executor(std::move(ex), std::move(handler)));
  }
  void writeSome(const ConstBuffers& bufs, executor_type ex, IoHandler handler) override {
    s_.async_write_some(bufs, asio::bind_executor(std::move(ex), std::move(handler)));
  }
  void teardownNow(beast::role_type role, boost::system::error_code& ec) override {
    using beast::websocket::teardown;
    // Called unqualified so that argument-dependent lookup can find the overload for this stream
    // type; the using declaration adds those of the websocket namespace.
    teardown(role, s_, ec);
  }
  void teardownAsync(beast::role_type role, executor_type ex, DoneHandler handler) override {
    using beast::websocket::async_teardown;
    async_teardown(role, s_, asio::bind_executor(std::move(ex), std::move(handler)));
  }

  Stream& s_;
};

}  // namespace

std::unique_ptr<ByteStream> ByteStream::Over(beast::tcp_stream& stream) {
  return std::make_unique<StreamOver<beast::tcp_stream>>(stream);
}
std::unique_ptr<ByteStream> ByteStream::Over(beast::ssl_stream<beast::tcp_stream>& stream) {
  return std::make_unique<StreamOver<beast::ssl_stream<beast::tcp_stream>>>(stream);
}
// This TLS stream only refers to its TCP stream, so that one must outlive the result as well.
std::unique_ptr<ByteStream> ByteStream::Over(beast::ssl_stream<beast::tcp_stream&>& stream) {
  return std::make_unique<StreamOver<beast::ssl_stream<beast::tcp_stream&>>>(stream);
}

}  // namespace zorv::web
