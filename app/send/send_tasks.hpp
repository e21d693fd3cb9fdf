// The worker threads of the send queue's adders (copies of dropped or given paths, uploads) and
// the counters they wait on. Every task is joined: finished ones when the next starts, the rest by
// joinSendTasks at shutdown, after the application context has ended.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/context.hpp"

namespace zorv::app {

// A wait group: add before a copy starts, done when it ends, wait for all of them.
class CopyCounter {
 public:
  void add(int n = 1);
  void done();
  // Returns false when ctx ended first.
  bool wait(const Ctx& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
};

void startSendTask(std::function<void()> fn);
void joinSendTasks();

}  // namespace zorv::app
