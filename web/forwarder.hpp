// Carries TCP connections between two peers of a transfer as encrypted messages over two relay
// connections. The receiving side accepts local connections and opens streams; the sending side
// dials its own web server for each stream the peer opens.
//
// Wire message, before sealing with the session key (little-endian): 8-byte stream id, 1-byte type
// (1 OPEN, 2 DATA, 3 CLOSE), 3 zero bytes, 4-byte payload length, payload. OPEN travels on relay
// connection 0; DATA and CLOSE on connection 1, so a CLOSE always follows the stream's last DATA
// and no tail is lost. Either side accepts every type from either connection.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "comm/comm.hpp"
#include "net/net.hpp"
#include "base/task_group.hpp"

namespace zorv::web {

enum class ForwardType : uint8_t { Open = 1, Data = 2, Close = 3 };

inline constexpr size_t kForwardHeaderSize = 16;
inline constexpr size_t kForwardMaxData = 32760;
inline constexpr size_t kForwardQueueLen = 100;
inline constexpr size_t kForwardMaxPending = 1000;

// Upper 32 bits: low 32 bits of the Unix time in ns; lower 32 bits: secure random.
uint64_t ForwarderConnID();
std::vector<uint8_t> EncodeForwardMessage(uint64_t id, ForwardType type, std::span<const uint8_t> payload);

// Timings the tests shorten.
struct ForwarderTimings {
  std::chrono::milliseconds pendingTTL{std::chrono::seconds(30)};
  std::chrono::milliseconds pendingCleanup{std::chrono::seconds(10)};
  std::chrono::milliseconds closedCleanup{std::chrono::minutes(5)};
  std::chrono::milliseconds closedTTL{std::chrono::minutes(10)};
  std::chrono::milliseconds dialLimit{std::chrono::seconds(10)};
};

class ForwardedConn;

class TCPForwarder {
 public:
  TCPForwarder(std::array<comm::CommPtr, 2> conns, std::vector<uint8_t> key, bool isSender,
               std::string localServerAddr, ForwarderTimings timings = {});
  ~TCPForwarder();
  TCPForwarder(const TCPForwarder&) = delete;
  TCPForwarder& operator=(const TCPForwarder&) = delete;

  void Start();
  // Closes every stream and both relay connections and joins every task. Idempotent.
  void Stop();
  // Receiving side: carries conn (owned from now on) to the peer as a new stream.
  Result<> ForwardConnection(net::Conn conn);
  // Sending side: closes every stream (the peer hears a CLOSE for each) and dials addr from now on.
  void UpdateLocalServerAddr(const std::string& addr);

  bool IsSender() const { return isSender_; }
  // For tests and the log: streams open, ids held as pending, ids recorded as closed.
  size_t ActiveCount();
  size_t PendingCount();
  bool IsClosed(uint64_t id);

 private:
  friend class ForwardedConn;
  struct Pending {
    std::vector<std::vector<uint8_t>> chunks;
    std::chrono::steady_clock::time_point expires;
  };

  void receiveTask(size_t idx);
  void processMessage(std::span<const uint8_t> data, size_t idx);
  void handleOpen(uint64_t id, size_t idx);
  void handleData(uint64_t id, std::span<const uint8_t> payload);
  void handleClose(uint64_t id, size_t idx);
  // Ends a stream at once and tells the peer; used for faults on the stream.
  void abortStream(uint64_t id, const std::string& why);
  void dialStream(std::shared_ptr<ForwardedConn> fc, std::string addr);
  Result<> sendMessage(uint64_t id, ForwardType type, std::span<const uint8_t> payload = {});
  void sendCloseLater(uint64_t id);
  void markClosed(uint64_t id);
  void unregister(uint64_t id, const ForwardedConn* fc);
  void cleanupLoop();
  void expirePending();
  std::vector<std::shared_ptr<ForwardedConn>> takeAll();

  std::array<comm::CommPtr, 2> conns_;
  std::vector<uint8_t> key_;
  bool isSender_;
  ForwarderTimings timings_;
  Ctx stop_;

  std::mutex mu_;  // the three maps and localServerAddr_
  std::string localServerAddr_;
  std::map<uint64_t, std::shared_ptr<ForwardedConn>> active_;
  std::map<uint64_t, Pending> pending_;
  std::map<uint64_t, std::chrono::steady_clock::time_point> closed_;

  std::mutex readerMu_;  // messages are handled one at a time, whichever connection brought them
  std::atomic<bool> readerEnded_{false};
  std::atomic<bool> started_{false}, stopped_{false};
  std::unique_ptr<TaskGroup> tasks_;
};

}  // namespace zorv::web
