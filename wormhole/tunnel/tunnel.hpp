// The stream multiplexer both tunnel kinds share: any number of two-way byte streams over one
// ordered, encrypted record pipe, one tunnel frame per record.
//
// Frame: type (1 open, 2 data, 3 close), stream id (8 bytes, big-endian), payload length
// (4 bytes, big-endian), payload. Only one side of a session opens streams (ids count from 1
// with no side bit); in this system the receiving side forwards and the sending side serves.
//
// Session control rides in close frames of stream 0, which no stream ever has (a multiplexer that
// knows nothing of it looks the id up, finds nothing and drops the frame): "k", a keep-alive that
// each side sends first and then every few seconds; "w" + stream id (8 bytes) + count (4 bytes),
// bytes of that stream that the reader has taken, which its writer may send again; "b", a bye: the
// side that sends it has closed the session, so the other stops at once instead of waiting for
// whatever the pipe under it reports, or for its silence. A writer keeps at most kStreamWindow
// bytes of a stream unread by the peer, once the peer has shown (by its first keep-alive) that it
// sends those counts; so a slow reader holds up only its own stream.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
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

// Bytes of one stream that may be on their way or unread (see above).
inline constexpr size_t kStreamWindow = 2 << 20;
// How often each side says it is there, and how long a silent peer that has said it before is
// waited for; the pipes under a tunnel may never notice that the other end has gone.
struct Liveness {
  std::chrono::milliseconds keepAlive{5000};
  std::chrono::milliseconds silence{20000};
};
inline constexpr std::string_view kPeerSilent = "tunnel: the peer has gone silent";
// How a session ends whose pipe (one that ends behind its data, RecordIO::EndFollowsData) failed or
// ended under it while the peer, which says bye when it closes, had not said it: the peer was
// killed, or its side of the connection broke.
inline constexpr std::string_view kPeerLost = "tunnel: the connection to the peer was lost";
// How a record pipe reports a record that was changed on its way; it ends the session.
inline constexpr std::string_view kIntegrityFailure = "integrity failure";
// How long a closing session waits for its bye to be written behind a record already on its way.
inline constexpr std::chrono::milliseconds kByeWait{1000};
// The bye as one record, for a pipe that must say it when nothing of the session can any more.
std::vector<uint8_t> ByeRecord();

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
  // Whether the pipe is one ordered stream to its very end (TCP): a bye written before Close then
  // always arrives ahead of the end, and an end without one means a lost peer. A data channel's
  // close may overtake what it still buffers.
  virtual bool EndFollowsData() const { return false; }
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
  // peerCounts: the peer keeps the stream within its window, so more may be queued.
  bool push(std::vector<uint8_t> chunk, bool peerCounts);

  const uint64_t id_;
  std::weak_ptr<Session> session_;
  std::mutex readMu_;  // one Read at a time
  std::vector<uint8_t> readBuf_;
  size_t readPos_ = 0;
  std::mutex mu_;  // guards chunks_, eof_ and the wake-ups below
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> chunks_;
  size_t queuedBytes_ = 0;
  size_t takenBytes_ = 0;  // read since the last count went to the peer
  bool eof_ = false;  // an empty data frame arrived
  std::atomic<bool> closed_{false};
  // Writing side, under the session's qMu_: whether the peer counts what it reads of this
  // stream (it said so before the stream began), and how much more may be sent.
  bool counted_ = false;
  int64_t credit_ = static_cast<int64_t>(kStreamWindow);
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
  // Tells the peer (the bye goes ahead of everything queued, which is dropped; at most kByeWait
  // is spent on it), stops the session, closes the pipe, waits for the tasks; gives the pipe's
  // close result.
  Result<> Close();
  bool Stopped() const { return stopped_.load(); }
  // Why the session ended, when not by Close or the peer's bye: a peer gone silent, a record that
  // failed its integrity check, or a pipe that ended under a peer that would have said bye.
  std::optional<Error> EndCause() const;
  // Runs fn once the session stops (at once when it has); the id removes it earlier.
  uint64_t OnStop(std::function<void()> fn);
  void RemoveOnStop(uint64_t id);

 private:
  friend std::shared_ptr<Session> NewSession(std::shared_ptr<RecordIO> rw, Liveness liveness);
  friend class TunnelConn;
  friend class TunnelListener;
  struct WriteRequest;
  Session(std::shared_ptr<RecordIO> rw, Liveness liveness);
  void start();
  void readLoop();
  void writeLoop();
  void watchLoop();
  void stop();
  void handleOpen(uint64_t id);
  void handleData(uint64_t id, std::vector<uint8_t> payload);
  void handleClose(uint64_t id);
  // False for the peer's bye: the session ends.
  bool handleControl(std::span<const uint8_t> payload);
  void sayBye();
  // Queues one frame and waits for its write; stream, when given, also ends the wait when it ends.
  Result<> send(bool control, std::vector<uint8_t> frame, const TunnelConn* stream);
  // Queues a control frame without waiting for its write (waiting only for room in the queue).
  void post(std::vector<uint8_t> frame);
  // The reader took n bytes of the stream: the peer's writer may send them again.
  void taken(uint64_t id, size_t n);
  Result<> sendData(TunnelConn* stream, std::span<const uint8_t> data);
  void sendClose(uint64_t id);
  void forget(uint64_t id, const TunnelConn* stream);
  Stream lookup(uint64_t id);
  void wakeWriters();

  std::shared_ptr<RecordIO> rw_;
  const Liveness liveness_;
  std::atomic<bool> peerCounts_{false};  // the peer sent a keep-alive: it speaks session control
  std::atomic<int64_t> lastHeard_;       // steady-clock nanoseconds of the last record read
  std::atomic<bool> readerWaits_{false};  // the read task waits for a stream's reader
  mutable std::mutex causeMu_;
  std::optional<Error> endCause_;
  std::mutex connsMu_;
  std::map<uint64_t, Stream> conns_;
  std::atomic<uint64_t> nextID_{0};
  std::atomic<bool> stopped_{false};
  std::once_flag closeOnce_;
  std::once_flag byeOnce_;
  bool closing_ = false;  // under qMu_: the bye is queued; no data is taken any more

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
  std::thread watcher_;
  std::condition_variable watchCv_;  // under qMu_: the watcher's sleep, cut short by the stop
  std::mutex joinMu_;
};
using SessionPtr = std::shared_ptr<Session>;

// A running session over rw.
SessionPtr NewSession(std::shared_ptr<RecordIO> rw, Liveness liveness = {});

// Joins two connections until either direction ends (EOF or an error), with 32 KiB buffers;
// then closes a, then b. There is no half-close: bytes in flight the other way may be lost.
void Proxy(const ConnPtr& a, const ConnPtr& b);

// What the tunnel modes of the Send and Receive tabs hold of a ready session.
class Tunnel {
 public:
  explicit Tunnel(SessionPtr session) : session_(std::move(session)) {}
  Result<Stream> Dial(const Ctx& ctx, std::string_view address) { return session_->Dial(ctx, address); }
  // Listens on a local TCP address and carries every accepted connection over a new stream.
  // Returns when ctx ends (the accept error) or the session stops (no error, unless the session
  // has an EndCause); connections still open then are closed.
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
