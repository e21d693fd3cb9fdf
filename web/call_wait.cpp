/*
 * Builds a deferred response that watches a room for the join through LongWait, with openWaits
 * counting the waits that run in the whole process.
 */
#include "web/call_wait.hpp"

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "web/call_room.hpp"
#include "web/long_wait.hpp"

namespace zorv::web {
namespace {

// Each open wait costs a connection and two callbacks, no thread; the bound only keeps a flood
// of them from piling up.
constexpr int kMaxCallWaits = 256;
std::atomic<int> openWaits{0};

}  // namespace

Response CallWaitAnswer(std::shared_ptr<VideoCallRoom> room, std::chrono::milliseconds limit) {
  Response r;
  r.deferred = [room = std::move(room), limit](boost::asio::any_io_executor, std::function<void(Response)> deliver) {
    int open = openWaits.fetch_add(1) + 1;
    // Counted before the check, so two requests at once can't both take the last place. With 256
    // open, the next one counts 257, gives its place back and gets the 503.
    if (open > kMaxCallWaits) {
      openWaits.fetch_sub(1);
      return deliver(Response::Text(503, "Too many waiting requests"));
    }
    LOG_DEBUG("call wait on {}: {} open", room->ID, open);
    LongWaitSpec spec;
    spec.watch = [room](std::function<void(bool)> fn) { return room->watchJoined(std::move(fn)); };
    spec.unwatch = [room](uint64_t id) { room->dropJoinWatch(id); };
    spec.answer = [](bool joined) {
      // Gives back the place taken above, so it must run once for each started wait.
      openWaits.fetch_sub(1);
      Response a;
      if (joined) {
        a.Set("Content-Type", "application/json");
        a.body = nlohmann::json{{"status", "joined"}}.dump() + "\n";
      }
      return a;
    };
    spec.limit = limit;
    LongWait::Start(std::move(spec), std::move(deliver));
  };
  return r;
}

}  // namespace zorv::web
