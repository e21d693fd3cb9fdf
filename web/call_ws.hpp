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

// Registers the connection in its room (room and peer from the request's query), replays the
// other peer's last slices and gives the handler that relays until the connection ends; empty
// (the connection closing) when the room is gone.
std::shared_ptr<WebSocketHandler> OpenCallConnection(std::shared_ptr<WebSocketConn> conn, const Request& req,
                                                     const CallChatPost& postChat);

}  // namespace zorv::web
