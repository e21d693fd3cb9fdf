// Runs submitted tasks one at a time on its own thread, in the order they were submitted: the web
// server's starts and stops, and the work the WebDAV panel queues behind them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace zorv::web {

class SerialExecutor {
 public:
  SerialExecutor() = default;
  ~SerialExecutor() {
    thread_.request_stop();
    cv_.notify_all();
  }

  // Runs fn on the executor's thread and waits for its result; a task that asks runs fn at once
  // (waiting for itself would never end).
  template <class F>
  auto Run(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (std::this_thread::get_id() == worker_.load()) return fn();
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    Post([task] { (*task)(); });
    return fut.get();
  }

  // Queues fn behind the tasks already submitted and returns at once.
  void Post(std::function<void()> fn) {
    {
      std::lock_guard g(mu_);
      // Started on first use, not at static initialisation, so it takes the signal mask of
      // the program that uses it.
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
      queue_.push_back(std::move(fn));
    }
    cv_.notify_all();
  }

  // Waits until every task submitted so far has run. Not from a task.
  void Drain() {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return queue_.empty() && !busy_; });
  }

 private:
  void run(std::stop_token st) {
    worker_.store(std::this_thread::get_id());
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock g(mu_);
        cv_.wait(g, [&] { return st.stop_requested() || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      task();
      {
        std::lock_guard g(mu_);
        busy_ = false;
      }
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  std::atomic<std::thread::id> worker_{};
  std::jthread thread_;
};

}  // namespace zorv::web
