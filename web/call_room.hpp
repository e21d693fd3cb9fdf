// Video-call rooms: the last media slices of each peer, the registered connections, the join
// signal and the recordings that slices feed. One storage per process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "web/websocket.hpp"

namespace zorv::web {

constexpr size_t kCallChunksPerPeer = 300;
// The slices kept per peer also stay within this many bytes (the newest one always stays): at
// large slices the count alone would let twenty calls hold gigabytes.
constexpr size_t kCallBytesPerPeer = 8 << 20;
constexpr size_t kCallReplayChunks = 40;

struct VideoChunk {
  int64_t Index = 0;
  std::string Data;
};

// One call WebSocket. Its sends are queued in order by the server, so frames of the two
// peers' handlers never interleave.
struct CallConn {
  explicit CallConn(std::shared_ptr<WebSocketConn> s) : sock(std::move(s)) {}
  Result<> Write(bool binary, std::string_view data) {
    return binary ? sock->SendBinary(std::string(data)) : sock->SendText(std::string(data));
  }
  std::shared_ptr<WebSocketConn> sock;
};

struct CallRecEntry {
  std::FILE* file = nullptr;
  std::string recordPeer, sourcePeer;
  bool pending = true;
};

class VideoCallRoom {
 public:
  explicit VideoCallRoom(std::string id);
  ~VideoCallRoom();

  const std::string ID;
  const std::chrono::system_clock::time_point CreatedAt;

  // Slice buffer.
  int64_t addChunk(const std::string& peer, std::string data);
  int64_t getLastIndex(const std::string& peer);
  std::vector<VideoChunk> getChunksAfter(const std::string& peer, int64_t index);
  void clearAllChunks();
  std::string getRemotePeer(const std::string& peer);

  // Join signal.
  void notifyPeerJoined();
  // Runs fn once, on the thread that ends the wait: with true at the join, with false when the
  // room ends (wakeWaiters). At once, on this thread, when either happened already. The id lets
  // the waiter drop fn earlier; 0 means it already ran.
  uint64_t watchJoined(std::function<void(bool joined)> fn);
  void dropJoinWatch(uint64_t id);
  // The room has ended: every join watcher gets false.
  void wakeWaiters();

  // Connections.
  std::shared_ptr<CallConn> registerConn(const std::string& peer, std::shared_ptr<CallConn> c);
  std::shared_ptr<CallConn> connOf(const std::string& peer);
  void unregisterConn(const std::string& peer, const std::shared_ptr<CallConn>& c);
  // Sends "peer_left" and a close frame "call ended" to every connection and forgets them.
  void endConnections();
  // Sends every registered connection a close frame (the application ends); each stays
  // registered until its own end.
  void closeConnections();
  // Writes a text to every registered connection; the number written to.
  int writeAll(std::string_view text);
  bool hasConnections();
  // When the last connection left (or the creation time while none ever came).
  std::chrono::steady_clock::time_point idleSince();

  // Recordings (call_recording.cpp).
  Result<> startRecording(const std::string& recordPeer, const std::string& sourcePeer, const std::string& codec,
                          const std::string& folder);
  void writeChunk(const std::string& sourcePeer, std::string_view data);
  void clearRecPending(const std::string& sourcePeer);
  Result<std::string> stopRecording(const std::string& recordPeer);
  void closePeerRecordings(const std::string& peer);
  void closeAllRecordings();

 private:
  std::mutex mu_;
  struct PeerSlices {
    std::deque<VideoChunk> list;
    size_t bytes = 0;
  };
  std::map<std::string, PeerSlices> chunks_;
  std::map<std::string, int64_t> chunkIdx_;
  bool joined_ = false, ended_ = false;
  std::map<uint64_t, std::function<void(bool)>> joinWatchers_;
  uint64_t nextWatch_ = 1;

  std::mutex wsMu_;
  std::map<std::string, std::shared_ptr<CallConn>> wsConns_;
  std::chrono::steady_clock::time_point idleSince_;

  std::mutex recMu_;
  std::map<std::string, CallRecEntry> recEntries_;
};

class VideoCallStorage {
 public:
  VideoCallStorage();
  ~VideoCallStorage();
  Result<std::shared_ptr<VideoCallRoom>> createRoom(const std::string& id);
  std::shared_ptr<VideoCallRoom> getRoom(const std::string& id);
  void deleteRoom(const std::string& id);
  void SetWebDAVRoot(const std::string& folder);
  std::string WebDAVRoot();
  // Rooms whose peers have all been gone this long are ended.
  void SetIdleExpiry(std::chrono::milliseconds d);
  // Ends every room (server stop).
  void EndAll();
  std::vector<std::shared_ptr<VideoCallRoom>> snapshot();

 private:
  void startSweeper();
  void sweep();
  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<VideoCallRoom>> rooms_;
  std::string root_;
  std::mutex sweepMu_;
  std::condition_variable sweepCv_;
  std::chrono::milliseconds expiry_;
  bool quit_ = false;
  std::thread sweeper_;
};

extern VideoCallStorage videoCallStorage;

// Sends {"cmd":"close"} to every connection of every room; connections stay open.
void broadcastCloseCalls();

}  // namespace zorv::web
