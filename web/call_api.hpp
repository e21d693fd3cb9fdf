// The call API under "/api/call/", the call WebSocket and "/videocall.html" on the web server.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "web/http.hpp"
#include "web/websocket.hpp"

namespace zorv::web {

class WebDAVServer;
class VideoCallRoom;

struct CallRouteHooks {
  // Adds a chat message and pushes it to the chat clients; empty: the message is only logged.
  std::function<void(const std::string& text, const std::string& sender)> postChat;
  // The local-request rule; empty: the chat's (isLocalRequest), which the whole server shares.
  std::function<bool(const Request&)> isLocal;
};

// Registers the call routes, the call WebSocket and the end of every room at stop.
void InstallCallRoutes(WebDAVServer& server, CallRouteHooks hooks = {});

// The first value of a query parameter of a request target, decoded; empty when absent.
std::string CallQueryValue(std::string_view target, std::string_view key);

// The slices a newcomer is sent: the other peer's last (at most) 40, oldest first.
std::vector<std::string> CallReplaySlices(VideoCallRoom& room, const std::string& otherPeer);

// The built-in call page (embedded at build time).
std::string_view BuiltinVideoCallPage();

}  // namespace zorv::web
