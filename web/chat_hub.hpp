// Inside the chat: the pieces its HTTP side and its tests share.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/chat.hpp"

namespace zorv::web {

class WebSocketConn;
class WebSocketHandler;

// {"text": string, "sender": string} as (text, sender); nullopt when the data is no such object.
std::optional<std::pair<std::string, std::string>> DecodeChatObject(std::string_view data);
// Messages' JSON forms as one JSON array.
std::string MessagesJSON(const std::vector<SharedText>& list);
// Joins a chat page's connection to the chat and gives its handler; `ending`: the application
// is ending, so the page is sent the close frame at once.
std::shared_ptr<WebSocketHandler> OpenChatClient(std::shared_ptr<WebSocketConn> conn, const std::atomic<bool>& ending);
// Sends every client a close frame and waits up to `wait` for them to answer it.
void CloseChatClients(uint16_t code, const std::string& reason, std::chrono::milliseconds wait);

}  // namespace zorv::web
