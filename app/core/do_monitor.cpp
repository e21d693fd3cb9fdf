/*
 * Gathers bursts of GUI work into batches. Bounce queues a function and wakes the monitor thread,
 * which moves the queue into its own batch and waits until kQuiet passes without an arrival;
 * executeAll then posts the whole batch to the GUI thread as one call. mu_ guards the queue, and
 * cancelling the context ends the thread.
 */
#include "core/do_monitor.hpp"

#include "core/app_state.hpp"
#include "base/log.hpp"

namespace zorv::app {
namespace {
std::atomic<DoMonitor*> globalMonitor{nullptr};
}

DoMonitor::DoMonitor(Ctx ctx, bool start, Now now) : ctx_(std::move(ctx)), now_(std::move(now)) {
  cancelCb_ = ctx_->OnCancel([this] { Wake(); });
  if (start) Start();
}

DoMonitor::~DoMonitor() {
  // The callback holds this, so it goes before the members do.
  ctx_->RemoveCallback(cancelCb_);
  if (thread_.joinable()) {
    thread_.request_stop();
    Wake();
    thread_.join();
  }
}

void DoMonitor::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) { monitor(st); });
}

void DoMonitor::Wake() {
  // Under the lock, a wake cannot fall between the monitor's checks and its wait.
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

size_t DoMonitor::queued() {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void DoMonitor::Bounce(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (requests_.size() < kCapacity) {
      requests_.push_back(std::move(f));
      cv_.notify_all();
      return;
    }
  }
  // A full queue loses nothing: f goes straight to the GUI thread, possibly ahead of requests
  // queued earlier.
  runOnMain(std::move(f));
}

void DoMonitor::monitor(std::stop_token st) {
  std::vector<std::function<void()>> batch;
  Clock::time_point deadline{};
  std::unique_lock lock(mu_);
  for (;;) {
    // Once the application context ends, pending requests never run.
    if (ctx_->Done() || st.stop_requested()) return;
    if (!requests_.empty()) {
      while (!requests_.empty()) {
        batch.push_back(std::move(requests_.front()));
        requests_.pop_front();
      }
      deadline = now() + kQuiet;  // every arrival restarts the quiet time
      continue;
    }
    if (!batch.empty() && now() >= deadline) {
      auto ready = std::exchange(batch, {});
      // Unlocked so that Bounce can queue more during the hand-off.
      lock.unlock();
      executeAll(std::move(ready));
      lock.lock();
      continue;
    }
    // A replaced clock does not drive a timed wait, so after moving it call Wake to have the
    // deadline checked.
    if (batch.empty() || now_) {
      cv_.wait(lock);
    } else {
      cv_.wait_until(lock, deadline);
    }
  }
}

void DoMonitor::executeAll(std::vector<std::function<void()>> batch) {
  if (batch.empty()) return;
  handoffs_++;
  runOnMain([batch = std::move(batch)] {
    for (const auto& f : batch) {
      // Trace, not debug: every repaint passes here, and the Log tab at its default level drowned.
      LOG_TRACE("executeAll {}", fmt::ptr(&f));
      if (f) f();
    }
  });
}

DoMonitor* doMonitor() { return globalMonitor.load(); }
void setDoMonitor(DoMonitor* m) { globalMonitor.store(m); }

void Bounce(DoMonitor* m, std::function<void()> f) {
  if (m) {
    m->Bounce(std::move(f));
  } else {
    runOnMain(std::move(f));
  }
}

}  // namespace zorv::app
