// Internals of one relay, shared by its source files; not part of the package's interface.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "comm/comm.hpp"
#include "net/net.hpp"
#include "tcp/server.hpp"

namespace zorv::tcp {

using Clock = std::chrono::steady_clock;
using CommPtr = std::shared_ptr<comm::Comm>;

struct RoomInfo {
  CommPtr first;
  CommPtr second;
  Clock::time_point opened;
  bool full = false;
  bool firstAuthorized = false;
};

// Every room of one relay by name (compared byte for byte); mu guards rooms. It is held for map
// operations, for each keep-alive write and while a deleted room's connections are closed, never
// while reading.
struct RoomMap {
  std::map<std::string, RoomInfo> rooms;
  std::mutex mu;
};

// What the handshake leaves a connection's worker to do next.
enum class HandshakeEnd { Ping, First, Done };

class Server {
 public:
  Server();
  ~Server();

  std::string host;
  std::string port;
  std::string debugLevel = "debug";
  std::string banner;
  std::string password;
  std::string handshakeKey;
  Timings timings;
  std::function<void(const std::string&)> onListening;

  // The cancellation block: the relay's own context and whether a caller's context bounds it.
  Ctx ctx;
  bool gui = false;
  std::atomic<bool> cancelled{false};
  void cancel();

  Result<> start();

 private:
  Result<> run();
  Result<std::string> listenAddress() const;
  Result<> selfCheck(const std::string& address);
  void spawn(CommPtr c);
  void refuseBusy(const net::Conn& conn);
  void serve(CommPtr c);
  Result<HandshakeEnd> clientCommunication(const CommPtr& c, std::string& room);
  Result<HandshakeEnd> joinRoom(const CommPtr& c, const std::vector<uint8_t>& key,
                                const std::string& room, bool authorized);
  void waitForPartner(const std::string& room, const CommPtr& c);
  void pipe(const CommPtr& first, const CommPtr& second);
  // With member, only a room that still holds member is deleted.
  void deleteRoom(const std::string& room, const CommPtr& member = nullptr);
  void deleteOldRooms();
  void stopWorkers();
  void reapWorkers();

  RoomMap rooms;

  std::mutex listenerMu_;
  std::unique_ptr<net::TcpListener> listener_;
  bool stopped_ = false;

  // One thread per accepted connection. A finished worker files its id in done_; the accept
  // loop joins those, and a stopping relay closes every live connection and joins the rest.
  struct Worker {
    std::jthread thread;
    CommPtr comm;
  };
  std::mutex workersMu_;
  std::map<uint64_t, Worker> workers_;
  std::vector<uint64_t> done_;
  uint64_t nextWorker_ = 0;

  std::jthread cleanup_;
};

// Strips white space at both ends, as the password rule asks.
std::string trimSpace(std::string_view s);

}  // namespace zorv::tcp
