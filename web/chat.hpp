// The web chat between the two ends: one history for the process, the chat WebSocket of the
// listing page, the history and long-poll endpoints, and the pushes that tell open pages to
// refresh or close.
#pragma once

#include <cstdint>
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

// The history: grows for the life of the process and survives restarts of the server.
class ChatStorage {
 public:
  // Appends a message stamped now and wakes the waiting long polls.
  Message addMessage(const std::string& text, const std::string& sender);
  std::vector<Message> getMessages() const;
  size_t count() const;
  // Calls fn once after the next addMessage (from that call's thread); returns a key for Forget.
  uint64_t OnNext(std::function<void()> fn);
  void Forget(uint64_t key);

 private:
  mutable std::shared_mutex mu_;
  std::vector<Message> messages_;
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
