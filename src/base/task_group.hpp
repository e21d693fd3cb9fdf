// Threads started for background tasks, every one joined: by the next Spawn once it has ended, or
// by JoinAll. Spawn and JoinAll are safe from any thread, a task's own included (JoinAll
// excepted). A task that throws is logged; the exception does not end the process. Also the wait
// group that tasks count their outstanding pieces of work on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"

namespace zorv {

class TaskGroup {
 public:
  ~TaskGroup() { JoinAll(); }
  void Spawn(std::function<void()> fn) {
    // Ended threads are joined here, outside mu_, which their last step took.
    std::vector<std::jthread> finished;
    std::lock_guard g(mu_);
    for (uint64_t id : done_) {
      auto it = running_.find(id);
      if (it == running_.end()) continue;
      finished.push_back(std::move(it->second));
      running_.erase(it);
    }
    done_.clear();
    uint64_t id = next_++;
    running_.emplace(id, std::jthread([this, id, fn = std::move(fn)] {
                       try {
                         fn();
                       } catch (const std::exception& e) {
                         LOG_ERROR("panic: {}", e.what());
                       }
                       std::lock_guard g2(mu_);
                       done_.push_back(id);
                     }));
  }
  // Waits for every task, also those that running tasks start meanwhile.
  void JoinAll() {
    for (;;) {
      std::map<uint64_t, std::jthread> all;
      {
        std::lock_guard g(mu_);
        if (running_.empty()) {
          done_.clear();
          return;
        }
        all.swap(running_);
      }
      all.clear();
    }
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::jthread> running_;
  std::vector<uint64_t> done_;
  uint64_t next_ = 0;
};

// Counts outstanding pieces of work: Add before one starts, Done when it ends, Wait for all.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard g(mu_);
    pending_ += n;
  }
  void Done() {
    std::lock_guard g(mu_);
    if (--pending_ <= 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return pending_ <= 0; });
  }
  // Returns false when ctx ended first (or has ended by the time all are done).
  bool Wait(const Ctx& ctx) {
    std::unique_lock g(mu_);
    // A context callback could outlive this wait: look at the context between short waits instead.
    while (pending_ > 0) {
      if (ctx && ctx->Done()) return false;
      cv_.wait_for(g, std::chrono::milliseconds(50));
    }
    return !(ctx && ctx->Done());
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int pending_ = 0;
};

}  // namespace zorv
