// One forwarded stream: the local TCP connection, the queue of payloads from the peer waiting to be
// written to it, and its two loops. Internal to the forwarder.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/net.hpp"
#include "base/task_group.hpp"

namespace zorv::web {

class TCPForwarder;

class ForwardedConn : public std::enable_shared_from_this<ForwardedConn> {
 public:
  ForwardedConn(uint64_t id, TCPForwarder* f) : id_(id), f_(f) {}

  uint64_t id() const { return id_; }
  // Starts both loops on local; a stream already closed closes local instead.
  void Run(net::Conn local);
  // Queues a payload for local, waiting while the queue is full. False once the stream is closed.
  bool Push(std::vector<uint8_t> payload);
  // Queues without the bound: the chunks that arrived before the stream existed.
  void PushInitial(std::vector<std::vector<uint8_t>> chunks);
  // The stream ends in order: what is queued is written out first, then the stream closes.
  void EndAfterDrain();
  // The stream ends at once; the peer is told with CLOSE. Idempotent.
  void Close();
  bool Closed();

 private:
  void readLoop();
  void writeLoop();

  const uint64_t id_;
  TCPForwarder* const f_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> queue_;
  net::Conn local_;
  bool ending_ = false;
  bool closed_ = false;
};

}  // namespace zorv::web
