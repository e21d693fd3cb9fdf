// The engine's TCP layer: blocking I/O on threads, deadlines checked with poll before every read
// and write, and error texts worded the way the engine matches them ("EOF", "unexpected EOF",
// "i/o timeout", "use of closed network connection", "connection refused").
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/error_texts.hpp"

namespace zorv::net {

using Clock = std::chrono::steady_clock;

using zorv::kEOF;
using zorv::kUnexpectedEOF;
inline constexpr std::string_view kTimeout = "i/o timeout";
inline constexpr std::string_view kClosed = "use of closed network connection";
// How long a read of a session's connection spins before it waits (TcpConn::SetSpinWait): a
// request and a small file's answer through a relay on the same machine take about 60 µs.
inline constexpr std::chrono::microseconds kSessionSpin{200};

// "host:port" -> {host, port}; "[::1]:80" -> {"::1", "80"}. Errors: "address X: missing port in
// address", "address X: too many colons in address", "address X: missing ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Puts an IPv6 host (any host holding ':') in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A connected TCP socket. Always handled through a shared_ptr (Conn) so that a context or another
// thread can close it while a reader still holds it.
//
// Thread safety: one reader and any number of writers may run at once, but concurrent writers
// may interleave their bytes (Comm serialises them). Close, the deadline setters and the address
// getters may be called from any thread. A deadline applies to reads/writes that start waiting
// after it was set; Close (or the bound context ending) wakes a wait already in progress.
class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  // Takes ownership of a connected socket; it is switched to blocking mode with TCP_NODELAY.
  explicit TcpConn(int fd);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Reads what is available (at least one byte, at most buf.size()), waiting when nothing is.
  // An orderly close by the peer gives "EOF" (never a count of 0 for a non-empty buf).
  Result<size_t> Read(std::span<uint8_t> buf);
  // Fills buf completely: "EOF" when the peer closed before the first byte, "unexpected EOF"
  // when it closed after some of them.
  Result<> ReadFull(std::span<uint8_t> buf);
  // Writes all of data (returns data.size()) or fails.
  Result<size_t> WriteAll(std::span<const uint8_t> data);
  Result<size_t> WriteAll(std::string_view data) {
    return WriteAll(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Gathers several pieces into as few system calls as the socket allows (the frame writer
  // sends header and payload in one sendmsg without copying the payload).
  Result<size_t> WriteAllV(std::span<const std::span<const uint8_t>> parts);

  // Deadlines are absolute; Clock::time_point{} (the epoch) means none.
  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);
  void SetDeadline(Clock::time_point t);
  void ClearDeadlines() { SetDeadline(Clock::time_point{}); }
  // A read without a deadline waits in the socket itself for at most limit, then fails with
  // "i/o timeout": no poll before each receive. For a reader that only needs a bound on silence
  // (a relay's pipe), which a deadline would have to move after every read.
  Result<> SetReadWaitLimit(std::chrono::nanoseconds limit);
  // Lets a read that finds nothing keep asking (non-blocking receives) for up to budget before
  // it waits in the kernel, as long as this connection's last wait ended within budget. A stream
  // of small messages with tiny gaps (one request and one small file after another through a
  // nearby relay) then skips the wake-up per message, which on a virtual machine costs more than
  // the message; a connection that waits longer than budget goes back to plain waiting. A
  // process spins in at most a quarter of the processors it may run on at once.
  void SetSpinWait(std::chrono::microseconds budget);

  // shutdown(SHUT_RDWR), then close once no read or write is still inside the socket. Idempotent,
  // callable from any thread; later operations fail with "use of closed network connection".
  Result<> Close();
  bool Closed() const;
  // True when the peer has ended its side (an orderly close, a reset) or this side was closed:
  // asks the socket without reading, so bytes waiting to be read stay.
  bool PeerGone() const;
  // Bytes written here that the peer has not taken yet (unsent or unacknowledged), and the bytes
  // it has taken so far; nothing once closed. A writer stuck behind a peer that takes nothing
  // shows as a queue that stays while the taken count stands still.
  struct SendQueue {
    uint64_t queued = 0;
    uint64_t taken = 0;
  };
  std::optional<SendQueue> SendState() const;
  // shutdown(SHUT_WR): the peer reads what was sent, then end-of-stream; reads go on here.
  Result<> CloseWrite();

  // Cancelling ctx closes the connection. One context at a time; binding again replaces it.
  void BindContext(const Ctx& ctx);

  // "127.0.0.1:9009", "[::1]:9009"; fixed when the connection was made.
  const std::string& LocalAddr() const { return local_; }
  const std::string& RemoteAddr() const { return remote_; }

 private:
  enum class Dir { Read, Write };
  // Registers an operation; false once closed.
  bool enter();
  void leave();
  // Waits for the socket to become ready in dir before the deadline.
  Result<> wait(Dir dir);
  Error opError(Dir dir, const Error& cause) const;

  int fd_;
  std::string local_;
  std::string remote_;
  std::atomic<int64_t> readDeadline_{0};  // nanoseconds of Clock; 0 = none
  std::atomic<int64_t> writeDeadline_{0};
  std::atomic<bool> readWaitLimited_{false};
  std::atomic<int64_t> spinBudget_{0};    // nanoseconds; 0 = never spin
  std::atomic<uint64_t> written_{0};      // bytes the socket accepted from us
  int64_t lastWait_ = INT64_MAX;          // nanoseconds the last read waited (the reader's own)

  mutable std::mutex mu_;
  bool closed_ = false;
  int inflight_ = 0;
  std::weak_ptr<Context> ctx_;
  uint64_t ctxCallback_ = 0;
};

using Conn = std::shared_ptr<TcpConn>;

// Dials "host:port" (host name, IPv4 or bracketed IPv6; an empty host means this machine).
// Host names resolve with getaddrinfo and each address is tried in turn within timeout.
// A zero timeout means no limit. ctx, when given, ends the dial early with its error.
// Errors read "dial tcp 127.0.0.1:1: connect: connection refused", "dial tcp 10.1.2.3:80: i/o
// timeout", "dial tcp: lookup nohost: <reason>".
Result<Conn> Dial(std::string_view address, std::chrono::milliseconds timeout, const Ctx& ctx = nullptr);

// A listening TCP socket. Accept may block in one thread while Close is called from another.
class TcpListener {
 public:
  TcpListener(int fd, std::string addr);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The next connection; "accept tcp ADDR: use of closed network connection" after Close.
  Result<Conn> Accept();
  // Wakes a blocked Accept; idempotent.
  Result<> Close();
  // The address actually bound ("127.0.0.1:40123" when port 0 was asked).
  const std::string& Addr() const { return addr_; }
  int Port() const;

 private:
  bool enter();
  void leave();

  int fd_;
  int wakeFd_;
  std::string addr_;
  std::mutex mu_;
  bool closed_ = false;
  int inflight_ = 0;
};

// Listens on "host:port" with SO_REUSEADDR. An empty host listens on every interface of both
// families; "0.0.0.0" on every IPv4 one; port "0" picks a free port (see Addr()).
Result<std::unique_ptr<TcpListener>> Listen(std::string_view address);

}  // namespace zorv::net
