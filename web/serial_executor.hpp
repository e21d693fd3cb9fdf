// Runs submitted tasks one at a time on its own thread, in the order they were submitted.
#pragma once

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

  // Runs fn on the executor's thread and waits for its result.
  template <class F>
  auto Run(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    std::packaged_task<R()> task(std::move(fn));
    auto fut = task.get_future();
    {
      std::lock_guard g(mu_);
      // Started on first use, not at static initialisation, so it takes the signal mask of
      // the program that uses it.
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
      queue_.emplace_back([t = std::make_shared<std::packaged_task<R()>>(std::move(task))] { (*t)(); });
    }
    cv_.notify_all();
    return fut.get();
  }

 private:
  void run(std::stop_token st) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock g(mu_);
        cv_.wait(g, [&] { return st.stop_requested() || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::jthread thread_;
};

}  // namespace zorv::web
