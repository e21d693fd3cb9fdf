// The web chat between the two ends: one history for the process, the chat WebSocket of the
// listing page, the history and long-poll endpoints, and the pushes that tell open pages to
// refresh or close.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "web/http.hpp"

namespace zorv::web {

class WebDAVServer;

// One chat message (not the engine's message type).
struct Message {
  std::string ID;  // Unix nanoseconds at creation, decimal
  std::string Text;
  std::string Sender;
  int64_t TimestampNs = 0;  // creation time; written in local time with its offset

  // {"id":…,"text":…,"sender":…,"timestamp":…} in that key order.
  std::string ToJSON() const;
};

// "2026-12-16T05:04:03.1234567+01:00": RFC 3339 in local time, trailing zeros of the fraction
// dropped.
std::string ChatTimestamp(int64_t unixNs);

// A message's JSON, made once and shared by every page it is sent to.
using SharedText = std::shared_ptr<const std::string>;

// The history: survives restarts of the server, and keeps the newest messages within
// kMaxMessages and kMaxBytes (the oldest go first).
class ChatStorage {
 public:
  static constexpr size_t kMaxMessages = 10000;
  static constexpr size_t kMaxBytes = 96 << 20;  // of the messages' JSON forms

  // Appends a message stamped now and wakes the waiting long polls.
  Message addMessage(const std::string& text, const std::string& sender, SharedText* json = nullptr);
  std::vector<Message> getMessages() const;
  // The JSON forms of the messages kept, from the since-th message ever added on.
  std::vector<SharedText> JSONSince(size_t since) const;
  // Messages ever added (the ones dropped included), so that a page's count stays valid.
  size_t count() const;
  // Calls fn once after the next addMessage (from that call's thread); returns a key for Forget.
  uint64_t OnNext(std::function<void()> fn);
  void Forget(uint64_t key);

 private:
  // A message is kept as its JSON form alone (with its id, for the log of tests).
  struct Kept {
    std::string id;
    SharedText json;
  };
  mutable std::shared_mutex mu_;
  std::deque<Kept> messages_;
  size_t bytes_ = 0;
  size_t dropped_ = 0;
  std::mutex waitMu_;
  uint64_t nextKey_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> waiters_;
};

extern ChatStorage chatStorage;

// Whether a request may use the chat, the calls and the listing's chat block: it came through
// forwarding, or from this machine (127.0.0.1, ::1 or one of its IPv4 interface addresses other
// than link-local ones; IPv4-mapped IPv6 forms count as their IPv4 address).
bool isLocalRequest(const Request& req);

void broadcastChatMessage(const Message& m);
// Tells every open page to re-fetch its listing; nothing when no page is connected.
void broadcastRefresh();
// Tells every open page to close, then runs then; with no page connected, neither happens.
void broadcastClose(const std::function<void()>& then = {});
// How many chat WebSockets are open.
size_t ChatClientCount();

// What the application's end does to the chat: every connection gets the close frame (1000
// "server shutdown"), waiting a moment for the pages to answer; later ones get it at once.
void EndChatConnections();

// Installs the chat's routes on the server, once; further calls do nothing. Ends every chat
// connection with a close frame (1000 "server shutdown") when the shell's context ends.
void InstallChat(WebDAVServer& server);

}  // namespace zorv::web
