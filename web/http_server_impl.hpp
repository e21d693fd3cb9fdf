// Internal to the HTTP transport's files: the state of one server run, one connection as the
// shutdown sees it, and the paths of a connection. The plain and the TLS paths only set up their
// stream; the request loop over it (http_session.cpp) is compiled once, over a ByteStream.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "web/http_server.hpp"

namespace zorv::web {

class ByteStream;

namespace httpdetail {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

constexpr size_t kChunk = 1 << 20;  // of a streamed body, either way
constexpr auto kIoTimeout = std::chrono::seconds(120);
// The longest a request's header (and a TLS handshake) may take to arrive, as Apache's
// mod_reqtimeout allows by default.
constexpr auto kHeaderTimeout = std::chrono::seconds(20);
// The time a request body has before it must show the minimum rate (http_session.cpp).
extern std::atomic<int64_t> bodyRateWindowMs;

// One connection as the shutdown sees it. Touched only on the connection's strand, except
// `idle`, which Shutdown reads.
struct Conn {
  std::atomic<bool> idle{true};
  // Waiting for a request's header: the first to go when the server is at its connection cap.
  std::atomic<bool> awaitingHeader{true};
  // Reading a request's body, and when it falls below the minimum rate (steady clock ticks):
  // at the connection cap the body furthest behind goes next.
  // The server closes the connection: a handler at work on its request stops.
  std::atomic<bool> cut{false};
  std::atomic<bool> readingBody{false};
  std::atomic<int64_t> bodyDeadline{0};
  uint64_t serial = 0;  // order of acceptance
  bool alive = true;
  boost::beast::tcp_stream* stream = nullptr;
  // A deferred answer being waited for, and whether the shutdown closed the connection: a close
  // ends that wait at once.
  boost::asio::steady_timer* deferredWait = nullptr;
  bool closed = false;
  Strand strand;
  explicit Conn(Strand s) : strand(std::move(s)) {}
};

// Marks the connection ended when the path's frame goes, whichever way it goes (an exception
// from a handler included): a close the shutdown posted earlier must then not touch the stream.
// Declared after the stream, so it runs before the stream is destroyed.
struct ConnEnd {
  Conn& conn;
  ~ConnEnd() {
    conn.alive = false;
    conn.stream = nullptr;
    conn.deferredWait = nullptr;
  }
};

// One accepted connection, served to its end: plain HTTP (http_server_plain.cpp) or TLS
// (http_server_tls.cpp).
boost::asio::awaitable<void> ServePlain(HttpServer::Impl& server, boost::asio::ip::tcp::socket sock,
                                        std::shared_ptr<Conn> conn, std::string remote);
boost::asio::awaitable<void> ServeTLS(HttpServer::Impl& server, boost::asio::ip::tcp::socket sock,
                                      std::shared_ptr<Conn> conn, std::string remote);
// The request loop of one connection, until it closes, fails, or the server drains.
boost::asio::awaitable<void> Session(HttpServer::Impl& server, ByteStream& stream, Conn& conn,
                                     const std::string& remote, bool secure);
// Waits, without holding a thread, for the answer a handler gives later; none when the
// connection was closed meanwhile. The connection counts as idle while it waits.
boost::asio::awaitable<std::optional<Response>> AwaitDeferred(Conn& conn, Response pending);

}  // namespace httpdetail

struct HttpServer::Impl {
  boost::asio::io_context ioc;
  // The acceptor is not thread-safe: the accept loop and the close at shutdown run on one strand.
  httpdetail::Strand acceptStrand{boost::asio::make_strand(ioc)};
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  std::string localAddr;  // host:port as bound
  std::shared_ptr<TLSConfig> tls;
  std::shared_ptr<Handler> router;
  std::vector<std::jthread> threads;
  std::atomic<bool> draining{false};
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<httpdetail::Conn>> conns;
  // At most this many connections at once (a share of the descriptors the process may open),
  // so that a crowd of connections never takes the last descriptor the program needs.
  size_t maxConns = 0;
  // Open WebSockets, at most maxWebSockets (a quarter of maxConns) at once.
  std::atomic<size_t> webSockets{0};
  size_t maxWebSockets = 0;
  uint64_t nextSerial = 0;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;

  void closeConn(const std::shared_ptr<httpdetail::Conn>& c);
  // Makes room for one more connection; false when every connection is busy with a request.
  bool makeRoom();
  boost::asio::awaitable<void> acceptLoop();
};

}  // namespace zorv::web
