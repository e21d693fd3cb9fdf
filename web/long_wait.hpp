// A deferred answer (a long poll) that ends at the first of: the event its route watches, the
// wait's limit, the end of the application. Holds no thread and nothing of the server, so it may
// outlive the connection it answers (which then ignores it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "web/http.hpp"

namespace zorv::web {

struct LongWaitSpec {
  // Registers the event's callback (called with true at the event, false when the event can no
  // longer come); gives an id for unwatch. May call back at once.
  std::function<uint64_t(std::function<void(bool)>)> watch;
  std::function<void(uint64_t)> unwatch;
  // The answer: fired is true at the event, false at the limit or the end.
  std::function<Response(bool fired)> answer;
  std::chrono::milliseconds limit{0};
};

class LongWait {
 public:
  // Starts one wait that delivers its answer once.
  static std::shared_ptr<LongWait> Start(LongWaitSpec spec, std::function<void(Response)> deliver);
  // Ends the wait now (fired as given) unless it ended already. Any thread.
  void Finish(bool fired);

  struct State;

 private:
  explicit LongWait(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace zorv::web
