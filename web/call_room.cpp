/*
 * Keeps the live state of video calls in memory: a process-wide map of rooms, each holding its
 * peers' newest slices, their registered connections and the callbacks waiting for a join. A room
 * guards slices and join state with mu_ and connections with wsMu_, while the storage guards its
 * map apart from the sweeper's settings. Join callbacks are taken out under a lock and run after
 * it is released, so they may call back into the room. A room leaves the map through deleteRoom,
 * EndAll or the sweeper thread, and lives on while a caller still holds its shared_ptr.
 */
#include "web/call_room.hpp"

#include <algorithm>
#include <cstdlib>

#include "base/log.hpp"

namespace zorv::web {

VideoCallStorage videoCallStorage;

namespace {

constexpr auto kDefaultIdleExpiry = std::chrono::minutes(10);

// Tests shorten the expiry; a user never needs to.
std::chrono::milliseconds initialExpiry() {
  // Only a whole positive decimal number counts: "500" gives 500 ms, while "5s", "0" or an empty
  // value fall back to ten minutes.
  if (const char* v = std::getenv("ZORV_CALL_ROOM_EXPIRY_MS"); v && *v) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end && *end == 0 && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kDefaultIdleExpiry;
}

}  // namespace

VideoCallRoom::VideoCallRoom(std::string id)
    : ID(std::move(id)), CreatedAt(std::chrono::system_clock::now()), idleSince_(std::chrono::steady_clock::now()) {}

VideoCallRoom::~VideoCallRoom() { closeAllRecordings(); }

int64_t VideoCallRoom::addChunk(const std::string& peer, std::string data) {
  std::lock_guard g(mu_);
  int64_t idx = chunkIdx_[peer]++;
  auto& kept = chunks_[peer];
  kept.bytes += data.size();
  kept.list.push_back({idx, std::move(data)});
  // Both limits drop the oldest slices first, and a single slice over the byte limit still stays.
  // With slices of 40,000 bytes the byte limit of 8,388,608 acts first: 209 stay (8,360,000
  // bytes), and the next one pushes the oldest out.
  while (kept.list.size() > kCallChunksPerPeer || (kept.bytes > kCallBytesPerPeer && kept.list.size() > 1)) {
    kept.bytes -= kept.list.front().Data.size();
    kept.list.pop_front();
  }
  return idx;
}

int64_t VideoCallRoom::getLastIndex(const std::string& peer) {
  std::lock_guard g(mu_);
  auto it = chunkIdx_.find(peer);
  // chunkIdx_ holds the next index, so one less is the last one given, even when that slice has
  // been dropped since.
  return it == chunkIdx_.end() ? -1 : it->second - 1;
}

std::vector<VideoChunk> VideoCallRoom::getChunksAfter(const std::string& peer, int64_t index) {
  std::lock_guard g(mu_);
  auto it = chunks_.find(peer);
  if (it == chunks_.end()) return {};
  auto& list = it->second.list;
  // Indexes rise along the list, so a binary search works. With 5 to 9 kept, index 6 gives 7, 8
  // and 9, and -1 or 2 gives all five.
  auto first = std::upper_bound(list.begin(), list.end(), index,
                                [](int64_t i, const VideoChunk& c) { return i < c.Index; });
  return {first, list.end()};
}

void VideoCallRoom::clearAllChunks() {
  std::lock_guard g(mu_);
  chunks_.clear();
  chunkIdx_.clear();
}

// Picks the first other name, in map order, that sent a slice since the last clear. With none,
// "host" gets "guest" and any other name gets "host".
std::string VideoCallRoom::getRemotePeer(const std::string& peer) {
  std::lock_guard g(mu_);
  for (auto& [name, idx] : chunkIdx_) {
    if (name != peer) return name;
  }
  return peer == "host" ? "guest" : "host";
}

void VideoCallRoom::notifyPeerJoined() {
  std::map<uint64_t, std::function<void(bool)>> watchers;
  {
    std::lock_guard g(mu_);
    joined_ = true;
    // Swapping empties the map, so no watcher runs twice. A dropJoinWatch that comes after this no
    // longer stops its callback.
    watchers.swap(joinWatchers_);
  }
  for (auto& [id, fn] : watchers) fn(true);
}

uint64_t VideoCallRoom::watchJoined(std::function<void(bool)> fn) {
  bool joined;
  {
    std::lock_guard g(mu_);
    // Test and insert share one lock, so a join or an end can't slip between them and leave fn
    // waiting. An earlier join wins over an end: fn then gets true.
    if (!joined_ && !ended_) {
      uint64_t id = nextWatch_++;
      joinWatchers_.emplace(id, std::move(fn));
      return id;
    }
    joined = joined_;
  }
  fn(joined);
  return 0;
}

void VideoCallRoom::dropJoinWatch(uint64_t id) {
  if (id == 0) return;
  std::lock_guard g(mu_);
  joinWatchers_.erase(id);
}

void VideoCallRoom::wakeWaiters() {
  std::map<uint64_t, std::function<void(bool)>> watchers;
  {
    std::lock_guard g(mu_);
    ended_ = true;
    watchers.swap(joinWatchers_);
  }
  for (auto& [id, fn] : watchers) fn(false);
}

std::shared_ptr<CallConn> VideoCallRoom::registerConn(const std::string& peer, std::shared_ptr<CallConn> c) {
  std::shared_ptr<CallConn> old;
  {
    std::lock_guard g(wsMu_);
    auto& slot = wsConns_[peer];
    old = std::exchange(slot, std::move(c));
  }
  // Its own handler ends on the failed read and finds itself no longer registered.
  if (old) (void)old->sock->Close(1000, "replaced");
  return old;
}

std::shared_ptr<CallConn> VideoCallRoom::connOf(const std::string& peer) {
  std::lock_guard g(wsMu_);
  auto it = wsConns_.find(peer);
  return it == wsConns_.end() ? nullptr : it->second;
}

void VideoCallRoom::unregisterConn(const std::string& peer, const std::shared_ptr<CallConn>& c) {
  std::lock_guard g(wsMu_);
  auto it = wsConns_.find(peer);
  // Compares the pointer, so a replaced connection that ends late leaves its successor registered.
  if (it != wsConns_.end() && it->second == c) wsConns_.erase(it);
  if (wsConns_.empty()) idleSince_ = std::chrono::steady_clock::now();
}

void VideoCallRoom::endConnections() {
  std::lock_guard g(wsMu_);
  for (auto& [peer, c] : wsConns_) (void)c->Write(false, "peer_left");
  for (auto& [peer, c] : wsConns_) {
    (void)c->sock->Close(1000, "call ended");
  }
  wsConns_.clear();
  idleSince_ = std::chrono::steady_clock::now();
}

void VideoCallRoom::closeConnections() {
  std::lock_guard g(wsMu_);
  for (auto& [peer, c] : wsConns_) (void)c->sock->Close(1000, "");
}

int VideoCallRoom::writeAll(std::string_view text) {
  std::lock_guard g(wsMu_);
  int n = 0;
  for (auto& [peer, c] : wsConns_) {
    (void)c->Write(false, text);
    ++n;
  }
  return n;
}

bool VideoCallRoom::hasConnections() {
  std::lock_guard g(wsMu_);
  return !wsConns_.empty();
}

std::chrono::steady_clock::time_point VideoCallRoom::idleSince() {
  std::lock_guard g(wsMu_);
  return idleSince_;
}

VideoCallStorage::VideoCallStorage() : expiry_(initialExpiry()) {}

// The sweeper starts with the first room, never during static initialisation: a thread made
// before main() has not blocked the stop signals, and the kernel may hand it a Ctrl-C whose
// default action ends the process without its clean-up.
void VideoCallStorage::startSweeper() {
  std::lock_guard g(sweepMu_);
  if (sweeper_.joinable() || quit_) return;
  sweeper_ = std::thread([this] {
    std::unique_lock g(sweepMu_);
    while (!quit_) {
      // A quarter of the expiry, held between 50 ms and 30 s: ten minutes would give 150 s and so
      // becomes 30 s. A wake before the timeout merely sweeps earlier.
      auto step = std::clamp<std::chrono::milliseconds>(expiry_ / 4, std::chrono::milliseconds(50),
                                                        std::chrono::milliseconds(30000));
      sweepCv_.wait_for(g, step);
      if (quit_) break;
      // sweep() locks sweepMu_ itself, and one thread can't lock a std::mutex twice.
      g.unlock();
      sweep();
      g.lock();
    }
  });
}

VideoCallStorage::~VideoCallStorage() {
  {
    std::lock_guard g(sweepMu_);
    quit_ = true;
  }
  sweepCv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

void VideoCallStorage::sweep() {
  std::chrono::milliseconds expiry;
  {
    std::lock_guard g(sweepMu_);
    expiry = expiry_;
  }
  auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<VideoCallRoom>> gone;
  {
    std::unique_lock g(mu_);
    for (auto it = rooms_.begin(); it != rooms_.end();) {
      auto& r = it->second;
      if (!r->hasConnections() && now - r->idleSince() >= expiry) {
        // Copied before the erase, which destroys the map's pointer that r refers to.
        gone.push_back(r);
        it = rooms_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : gone) {
    LOG_DEBUG("call room expired: room={}", r->ID);
    r->closeAllRecordings();
    r->wakeWaiters();
  }
}

Result<std::shared_ptr<VideoCallRoom>> VideoCallStorage::createRoom(const std::string& id) {
  std::unique_lock g(mu_);
  if (rooms_.contains(id)) return Fail("room already exists");
  auto room = std::make_shared<VideoCallRoom>(id);
  rooms_.emplace(id, room);
  g.unlock();
  startSweeper();
  return room;
}

std::shared_ptr<VideoCallRoom> VideoCallStorage::getRoom(const std::string& id) {
  std::shared_lock g(mu_);
  auto it = rooms_.find(id);
  return it == rooms_.end() ? nullptr : it->second;
}

// Wakes the join waiters but closes no connection; call handlers keep relaying through their own
// pointer to the room.
void VideoCallStorage::deleteRoom(const std::string& id) {
  std::shared_ptr<VideoCallRoom> room;
  {
    std::unique_lock g(mu_);
    auto it = rooms_.find(id);
    if (it == rooms_.end()) return;
    room = std::move(it->second);
    rooms_.erase(it);
  }
  room->wakeWaiters();
}

void VideoCallStorage::SetWebDAVRoot(const std::string& folder) {
  std::unique_lock g(mu_);
  root_ = folder;
}

std::string VideoCallStorage::WebDAVRoot() {
  std::shared_lock g(mu_);
  return root_;
}

void VideoCallStorage::SetIdleExpiry(std::chrono::milliseconds d) {
  {
    std::lock_guard g(sweepMu_);
    expiry_ = d;
  }
  sweepCv_.notify_all();
}

std::vector<std::shared_ptr<VideoCallRoom>> VideoCallStorage::snapshot() {
  std::shared_lock g(mu_);
  std::vector<std::shared_ptr<VideoCallRoom>> out;
  for (auto& [id, r] : rooms_) out.push_back(r);
  return out;
}

void VideoCallStorage::EndAll() {
  std::map<std::string, std::shared_ptr<VideoCallRoom>> rooms;
  {
    std::unique_lock g(mu_);
    // Emptied first, so getRoom finds none of these rooms while they are being ended.
    rooms.swap(rooms_);
  }
  for (auto& [id, r] : rooms) {
    r->endConnections();
    r->closeAllRecordings();
    r->wakeWaiters();
  }
  if (!rooms.empty()) LOG_DEBUG("call rooms ended at stop: {}", rooms.size());
}

void broadcastCloseCalls() {
  // A copy of the list, so the storage stays unlocked during the writes.
  auto rooms = videoCallStorage.snapshot();
  int conns = 0;
  for (auto& r : rooms) conns += r->writeAll(R"({"cmd":"close"})");
  LOG_DEBUG("broadcastCloseCalls rooms={} conns={}", rooms.size(), conns);
}

}  // namespace zorv::web
