// Threads started for short tasks, every one joined: by the next Spawn once it has ended, or by
// JoinAll. Spawn and JoinAll are safe from any thread, a task's own included (JoinAll excepted).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zorv::web {

class JoinedTasks {
 public:
  ~JoinedTasks() { JoinAll(); }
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
                       fn();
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

}  // namespace zorv::web
