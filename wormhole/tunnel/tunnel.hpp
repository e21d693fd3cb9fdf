// The stream multiplexer both tunnel kinds share: any number of two-way byte streams over one
// ordered, encrypted record pipe, one tunnel frame per record.
//
// Frame: type (1 open, 2 data, 3 close), stream id (8 bytes, big-endian), payload length
// (4 bytes, big-endian), payload. Only one side of a session opens streams (ids count from 1
// with no side bit); in this system the receiving side forwards and the sending side serves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "net/net.hpp"

namespace zorv::wormhole::tunnel {

inline constexpr size_t kHeaderSize = 13;
// Proxy never writes more than this to a stream, so a record is at most kMaxPayload + 13 bytes.
inline constexpr size_t kMaxPayload = 32 * 1024;

enum class FrameType : uint8_t { Open = 1, Data = 2, Close = 3 };

struct Frame {
  FrameType type;
  uint64_t id;
  std::vector<uint8_t> payload;
};

// Errors: "tunnel: message too short: N", "tunnel: incomplete message: have N, need M",
// "tunnel: unknown message type: 0xNN". Bytes behind the stated payload are ignored.
Result<Frame> Decode(std::span<const uint8_t> record);
std::vector<uint8_t> Encode(FrameType type, uint64_t id, std::span<const uint8_t> payload);

// The record pipe under a session. ReadRecord is only called from the session's read task and
// WriteRecord only from its write task; Close may come from any thread and must make a blocked
// ReadRecord (and a WriteRecord waiting for room) fail.
class RecordIO {
 public:
  virtual ~RecordIO() = default;
  virtual Result<> Close() = 0;
  virtual Result<std::vector<uint8_t>> ReadRecord() = 0;
  virtual Result<> WriteRecord(std::span<const uint8_t> record) = 0;
};

// A two-way byte stream, what Proxy joins: a tunnel stream or a TCP connection. Read gives at
// least one byte or an error; end-of-stream is the error "EOF" (net::kEOF).
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
  virtual Result<> Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
};
using ConnPtr = std::shared_ptr<Conn>;

// A TCP connection of the net layer as a Conn.
ConnPtr WrapTcp(net::Conn conn);

// Network "tunnel", text "tunnel:<id>"; a stream's local and remote address, id 0 for the listener.
struct TunnelAddr {
  uint64_t id = 0;
  static constexpr std::string_view Network() { return "tunnel"; }
  std::string String() const;
};

class Session;

// One stream of a session. Reads drain every chunk that arrived before end-of-stream; an ended
// stream refuses writes with "use of closed network connection". Deadlines are accepted and
// ignored, as the peer's pipe gives no way to keep them.
class TunnelConn : public Conn, public std::enable_shared_from_this<TunnelConn> {
 public:
  TunnelConn(uint64_t id, std::weak_ptr<Session> session);
  Result<size_t> Read(std::span<uint8_t> buf) override;
  // The whole of data goes out as one data frame (an empty one ends the peer's reading); returns
  // once the record has been written.
  Result<size_t> Write(std::span<const uint8_t> data) override;
  // Ends the stream once and tells the peer; later calls send nothing. Always succeeds.
  Result<> Close() override;
  std::string LocalAddr() const override { return TunnelAddr{id_}.String(); }
  std::string RemoteAddr() const override { return TunnelAddr{id_}.String(); }
  TunnelAddr Addr() const { return TunnelAddr{id_}; }
  uint64_t ID() const { return id_; }
  void SetDeadline(net::Clock::time_point) {}
  void SetReadDeadline(net::Clock::time_point) {}
  void SetWriteDeadline(net::Clock::time_point) {}
  bool Closed() const { return closed_.load(); }

 private:
  friend class Session;
  // The peer's close frame or the session's stop: ends the stream without sending anything.
  void endRemote(Session* s);
  // Marks the stream ended and wakes its waiting writers; false when it already was.
  bool end(Session* s);
  // Read task: waits for room in the chunk queue or the stream's end; false when it ended.
  bool push(std::vector<uint8_t> chunk);

  const uint64_t id_;
  std::weak_ptr<Session> session_;
  std::mutex readMu_;  // one Read at a time
  std::vector<uint8_t> readBuf_;
  size_t readPos_ = 0;
  std::mutex mu_;  // guards chunks_, eof_ and the wake-ups below
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> chunks_;
  bool eof_ = false;  // an empty data frame arrived
  std::atomic<bool> closed_{false};
};
using Stream = std::shared_ptr<TunnelConn>;

// The session's single listener for streams that the peer opens.
class TunnelListener {
 public:
  explicit TunnelListener(std::weak_ptr<Session> session) : session_(std::move(session)) {}
  // The next stream; "use of closed network connection" once the listener or the session closed.
  Result<Stream> Accept();
  // Leaves the listener in the session: later opens still fill the queue and are refused when full.
  Result<> Close();
  TunnelAddr Addr() const { return TunnelAddr{0}; }

 private:
  friend class Session;
  // Without waiting: false when the queue is full or the listener can no longer be served.
  bool offer(const Stream& s);
  void wake();

  std::weak_ptr<Session> session_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Stream> queue_;
  bool closed_ = false;
  bool sessionStopped_ = false;
};

// The multiplexer over one record pipe. Made by NewSession, which starts its read and write tasks.
class Session : public std::enable_shared_from_this<Session> {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream (ids 1, 2, 3, ...); the context is not consulted. A stopped session gives
  // "use of closed network connection" unwrapped; a failed open frame "tunnel dial: <cause>".
  Result<Stream> Dial(const Ctx& ctx, std::string_view address);
  std::shared_ptr<TunnelListener> Listen();
  // Stops the session, closes the pipe, waits for both tasks; gives the pipe's close result.
  Result<> Close();
  bool Stopped() const { return stopped_.load(); }
  // Runs fn once the session stops (at once when it has); the id removes it earlier.
  uint64_t OnStop(std::function<void()> fn);
  void RemoveOnStop(uint64_t id);

 private:
  friend std::shared_ptr<Session> NewSession(std::shared_ptr<RecordIO> rw);
  friend class TunnelConn;
  friend class TunnelListener;
  struct WriteRequest;
  explicit Session(std::shared_ptr<RecordIO> rw);
  void start();
  void readLoop();
  void writeLoop();
  void stop();
  void handleOpen(uint64_t id);
  void handleData(uint64_t id, std::vector<uint8_t> payload);
  void handleClose(uint64_t id);
  // Queues one frame and waits for its write; stream, when given, also ends the wait when it ends.
  Result<> send(bool control, std::vector<uint8_t> frame, const TunnelConn* stream);
  Result<> sendData(TunnelConn* stream, std::span<const uint8_t> data);
  void sendClose(uint64_t id);
  void forget(uint64_t id, const TunnelConn* stream);
  Stream lookup(uint64_t id);
  void wakeWriters();

  std::shared_ptr<RecordIO> rw_;
  std::mutex connsMu_;
  std::map<uint64_t, Stream> conns_;
  std::atomic<uint64_t> nextID_{0};
  std::atomic<bool> stopped_{false};
  std::once_flag closeOnce_;

  // The write queues, their wake-ups and the replies all share one lock.
  std::mutex qMu_;
  std::condition_variable workCv_;   // the write task: a request or the stop
  std::condition_variable roomCv_;   // producers: room in a queue, a reply, the stop, a stream end
  std::deque<std::shared_ptr<WriteRequest>> control_;  // at most 64
  std::deque<std::shared_ptr<WriteRequest>> data_;     // at most 256

  std::mutex stopMu_;
  std::map<uint64_t, std::function<void()>> onStop_;
  uint64_t nextStopId_ = 1;
  bool stopRan_ = false;

  std::mutex listenerMu_;
  std::shared_ptr<TunnelListener> listener_;
  std::thread reader_;
  std::thread writer_;
  std::mutex joinMu_;
};
using SessionPtr = std::shared_ptr<Session>;

// A running session over rw.
SessionPtr NewSession(std::shared_ptr<RecordIO> rw);

// Joins two connections until either direction ends (EOF or an error), with 32 KiB buffers;
// then closes a, then b. There is no half-close: bytes in flight the other way may be lost.
void Proxy(const ConnPtr& a, const ConnPtr& b);

// What the tunnel modes of the Send and Receive tabs hold of a ready session.
class Tunnel {
 public:
  explicit Tunnel(SessionPtr session) : session_(std::move(session)) {}
  Result<Stream> Dial(const Ctx& ctx, std::string_view address) { return session_->Dial(ctx, address); }
  // Listens on a local TCP address and carries every accepted connection over a new stream.
  // Returns when ctx ends (the accept error) or the session stops (no error); connections still
  // open then are closed.
  Result<> Forward(const Ctx& ctx, std::string_view listenAddress);
  // Connects every stream the peer opens to the TCP target; returns like Forward.
  Result<> Serve(const Ctx& ctx, std::string_view targetAddress);
  Result<> Close() { return session_->Close(); }
  const SessionPtr& session() const { return session_; }

 private:
  SessionPtr session_;
};
using TunnelPtr = std::shared_ptr<Tunnel>;

}  // namespace zorv::wormhole::tunnel
