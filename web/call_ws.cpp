/*
 * Runs one peer's side of a call from the WebSocket upgrade to its end. OpenCallConnection finds
 * the room, registers the connection, sends the replay and only then makes the handler. Binary
 * messages go into the slice buffer, then to the recordings, then to the other peer; text is first
 * tried as a command and relayed unless a command consumed it. At the end the handler closes the
 * peer's recordings, unregisters and tells the other side. The handlers of a call share the room
 * and find each other's connection through its table.
 */
#include "web/call_ws.hpp"

#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "web/call_api.hpp"
#include "web/call_recording.hpp"
#include "web/call_room.hpp"
#include "web/shell_hooks.hpp"

namespace zorv::web {

namespace {

using json = nlohmann::json;

constexpr auto kCallPingEvery = std::chrono::seconds(15);

// A missing key and a value that is no string both give an empty text, so a malformed command
// doesn't throw here.
std::string textKey(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void postChatMessage(const CallChatPost& post, const std::string& text, const std::string& sender) {
  LOG_INFO("call chat message from {}: {}", sender, text);
  if (post) post(text, sender);
}

void startRemux(const std::string& folder, const std::string& name) {
  Spawn([folder, name] {
    fixRecordingFile(folder, name);
    // The refresh hook is optional and runs after the file work has returned.
    if (auto refresh = GetShellHooks().refreshSendView) refresh();
  });
}

struct CallPeer {
  std::shared_ptr<VideoCallRoom> room;
  std::string peer, remote;
  std::shared_ptr<CallConn> self;
  CallChatPost postChat;

  void relay(bool binary, const std::string& data) {
    // Looked up for each message, so a peer that connects later or reconnects gets the next one.
    auto target = room->connOf(remote);
    auto to = target ? target : self;  // alone: the page sees its own stream through the server
    if (auto w = to->Write(binary, data); !w) {
      const std::string& who = target ? remote : peer;
      if (binary) {
        LOG_DEBUG("WS forward error to {}: {}", who, w.error().text());
      } else {
        LOG_DEBUG("WS text forward error to {}: {}", who, w.error().text());
      }
    }
  }

  // True when the command ends here (never relayed).
  bool command(const json& j, const std::string& cmd) {
    // Returns false so that the message is relayed as well.
    if (cmd == "initCodec") {
      room->clearRecPending(peer);
      return false;
    }
    if (cmd == "chatMessage") {
      std::string text = textKey(j, "text"), sender = textKey(j, "sender");
      if (!text.empty()) postChatMessage(postChat, text, sender.empty() ? peer : sender);
      return true;
    }
    if (cmd == "startRecording") {
      std::string recordPeer = textKey(j, "recordPeerID");
      if (recordPeer.empty()) return true;
      // When the named peer isn't connected, the sender's own slices become the source: a lone
      // "host" asking for "guest" records the slices of "host".
      std::string source = room->connOf(recordPeer) ? recordPeer : peer;
      if (auto r = room->startRecording(recordPeer, source, textKey(j, "codec"), videoCallStorage.WebDAVRoot()); !r) {
        LOG_DEBUG("startRecording error: {}", r.error().text());
      }
      return true;
    }
    if (cmd == "stopRecording") {
      std::string recordPeer = textKey(j, "recordPeerID");
      if (recordPeer.empty()) return true;
      auto name = room->stopRecording(recordPeer);
      if (!name) {
        LOG_DEBUG("stopRecording error: {}", name.error().text());
        return true;
      }
      std::string sender = textKey(j, "chatUserId");
      postChatMessage(postChat, "📹 /" + *name, sender.empty() ? peer : sender);
      startRemux(videoCallStorage.WebDAVRoot(), *name);
      return true;
    }
    return false;
  }

  void onText(const std::string& data) {
    // Parses without exceptions: text that isn't JSON comes back as discarded and is relayed as it
    // came.
    auto j = json::parse(data, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      auto it = j.find("cmd");
      if (it != j.end() && it->is_string() && command(j, it->get<std::string>())) return;
    }
    relay(false, data);
  }
};

}  // namespace

std::vector<std::string> CallReplaySlices(VideoCallRoom& room, const std::string& otherPeer) {
  std::vector<std::string> out;
  if (room.getLastIndex(otherPeer) < 0) return out;
  auto all = room.getChunksAfter(otherPeer, -1);
  // Skips to the newest 40: with 300 kept, from is 260 and positions 260 to 299 go out, oldest
  // first; with 12 kept, all of them do.
  size_t from = all.size() > kCallReplayChunks ? all.size() - kCallReplayChunks : 0;
  for (size_t i = from; i < all.size(); ++i) out.push_back(std::move(all[i].Data));
  return out;
}

namespace {

// One call WebSocket from its upgrade to its end.
class CallHandler final : public WebSocketHandler {
 public:
  CallHandler(std::shared_ptr<WebSocketConn> conn, std::string id, CallPeer peer)
      : conn_(std::move(conn)), id_(std::move(id)), p_(std::move(peer)) {}

  void OnMessage(WebSocketMessage msg) override {
    if (msg.data.empty()) return;
    if (msg.kind == WebSocketKind::Binary) {
      // addChunk takes its string by value, so this passes a copy and leaves msg.data whole for
      // the recording and the relay.
      p_.room->addChunk(p_.peer, msg.data);
      p_.room->writeChunk(p_.peer, msg.data);
      p_.relay(true, msg.data);
    } else {
      p_.onText(msg.data);
    }
  }

  void OnClose() override {
    uint16_t code = conn_->CloseCode();
    // 1000 (normal closure) and 1001 (going away) are ordinary ends of a WebSocket and aren't
    // logged as errors.
    if (code != 0 && code != 1000 && code != 1001) {
      LOG_DEBUG("WS read error room={} peer={}: websocket: close {}", id_, p_.peer, unsigned(code));
    }
    auto& room = *p_.room;
    room.closePeerRecordings(p_.peer);
    // Unregistered before the other side hears of it, so nothing it sends after "peer_left" is
    // relayed into this closing connection.
    room.unregisterConn(p_.peer, p_.self);
    if (auto other = room.connOf(p_.remote); other && other != p_.self) (void)other->Write(false, "peer_left");
    LOG_DEBUG("WS disconnected: room={} peer={}", id_, p_.peer);
  }

 private:
  std::shared_ptr<WebSocketConn> conn_;
  std::string id_;
  CallPeer p_;
};

}  // namespace

std::shared_ptr<WebSocketHandler> OpenCallConnection(std::shared_ptr<WebSocketConn> conn, const Request& req,
                                                     const CallChatPost& postChat) {
  std::string id = CallQueryValue(req.target, "room"), peer = CallQueryValue(req.target, "peer");
  auto room = videoCallStorage.getRoom(id);
  // Refused before anything in a room changes, so there is nothing to undo.
  if (!room || peer.empty()) {
    (void)conn->Close(1000, "Room not found");
    return nullptr;
  }
  room->clearAllChunks();
  auto self = std::make_shared<CallConn>(conn);
  room->registerConn(peer, self);
  LOG_DEBUG("WS connected: room={} peer={}", id, peer);
  CallPeer p{room, peer, room->getRemotePeer(peer), self, postChat};

  auto history = CallReplaySlices(*room, p.remote);
  if (!history.empty()) {
    size_t buffered = room->getChunksAfter(p.remote, -1).size();
    for (auto& s : history) {
      if (auto w = self->Write(true, s); !w) {
        LOG_DEBUG("WS send history error: {}", w.error().text());
        // No handler exists yet whose OnClose would do this, and a connection left registered
        // would keep the room from expiring.
        room->unregisterConn(peer, self);
        (void)conn->Close(1000, "");
        return nullptr;
      }
    }
    LOG_DEBUG("WS sent {}/{} history chunks to {}", history.size(), buffered, peer);
  }
  conn->PingEvery(kCallPingEvery);
  return std::make_shared<CallHandler>(conn, std::move(id), std::move(p));
}

}  // namespace zorv::web
