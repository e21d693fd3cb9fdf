// The call route's long poll (/api/call/wait): answered when the peer joins, the room ends, the
// application ends or the wait limit passes. No server thread is held meanwhile, so waiting pages
// leave the server free for other requests.
#pragma once

#include <chrono>
#include <memory>

#include "web/http.hpp"

namespace zorv::web {

class VideoCallRoom;

// The deferred answer for one wait on room: {"status":"joined"} at the join, an empty 200
// otherwise; 503 while too many waits are open already.
Response CallWaitAnswer(std::shared_ptr<VideoCallRoom> room, std::chrono::milliseconds limit);

}  // namespace zorv::web
