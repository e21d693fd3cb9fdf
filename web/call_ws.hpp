// One call WebSocket: relays the peer's slices and commands to the other peer (or back while
// alone), keeps them in the room's buffer and feeds the room's recordings.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "web/http.hpp"
#include "web/websocket.hpp"

namespace zorv::web {

using CallChatPost = std::function<void(const std::string& text, const std::string& sender)>;

// Runs until the connection ends; the room and peer come from the request's query.
void RunCallConnection(std::shared_ptr<WebSocketConn> conn, const Request& req, const CallChatPost& postChat);

}  // namespace zorv::web
