// The GUI hand-off queue: workers offer many small widget refreshes, which are gathered until
// 100 ms pass without a new one and then run on the GUI thread in one call.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.hpp"

namespace zorv::app {

class DoMonitor {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  static constexpr size_t kCapacity = 100;
  static constexpr Clock::duration kQuiet = std::chrono::milliseconds(100);

  // Starts the monitor thread on ctx at once unless start is false (then Start() does it; until
  // then the queue only fills). now replaces the clock in tests, which call Wake() after moving it.
  explicit DoMonitor(Ctx ctx, bool start = true, Now now = {});
  ~DoMonitor();
  DoMonitor(const DoMonitor&) = delete;
  DoMonitor& operator=(const DoMonitor&) = delete;

  void Start();
  // Never blocks; a full queue posts f to the GUI thread at once. Any thread.
  void Bounce(std::function<void()> f);
  void Wake();

  // Batches handed to the GUI thread so far, and requests not yet taken in by the monitor.
  uint64_t handoffs() const { return handoffs_.load(); }
  size_t queued();

 private:
  void monitor(std::stop_token st);
  void executeAll(std::vector<std::function<void()>> batch);
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }

  Ctx ctx_;
  Now now_;
  uint64_t cancelCb_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> requests_;
  std::atomic<uint64_t> handoffs_{0};
  std::jthread thread_;
};

// The process-wide monitor (absent until the shell makes one).
DoMonitor* doMonitor();
void setDoMonitor(DoMonitor* m);
// Bounce on m, or, with no monitor, posts f to the GUI thread at once.
void Bounce(DoMonitor* m, std::function<void()> f);

}  // namespace zorv::app
