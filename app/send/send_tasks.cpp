/*
 * Runs each send job on a thread of its own, kept in a list under tasksMu until it is joined, and
 * counts copies so a waiter can block until none is pending. startSendTask sweeps finished tasks
 * out before adding the new one; joinSendTasks empties the list and waits for those still running.
 */
#include "send/send_tasks.hpp"

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <thread>

#include "base/log.hpp"

namespace zorv::app {
namespace {

struct Task {
  std::atomic<bool> finished{false};
  std::jthread thread;
};

std::mutex tasksMu;
std::list<std::unique_ptr<Task>>& tasks() {
  static std::list<std::unique_ptr<Task>> all;
  return all;
}

}  // namespace

void CopyCounter::add(int n) {
  std::lock_guard lock(mu_);
  pending_ += n;
}

void CopyCounter::done() {
  std::lock_guard lock(mu_);
  if (--pending_ <= 0) cv_.notify_all();
}

bool CopyCounter::wait(const Ctx& ctx) {
  std::unique_lock lock(mu_);
  // The context has no wait that also watches this counter: look at it between short waits.
  while (pending_ > 0) {
    if (ctx && ctx->Done()) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
  return !(ctx && ctx->Done());
}

void startSendTask(std::function<void()> fn) {
  std::list<std::unique_ptr<Task>> done;
  {
    std::lock_guard lock(tasksMu);
    auto& all = tasks();
    for (auto it = all.begin(); it != all.end();) {
      auto next = std::next(it);
      if ((*it)->finished) done.splice(done.end(), all, it);
      it = next;
    }
    auto task = std::make_unique<Task>();
    Task* t = task.get();
    all.push_back(std::move(task));
    // The lock is held until thread is assigned: a short fn can set finished earlier, and another
    // sweep would then destroy the Task in mid-assignment.
    t->thread = std::jthread([t, fn = std::move(fn)] {
      try {
        fn();
      } catch (const std::exception& e) {
        LOG_ERROR("panic: {}", e.what());
      }
      t->finished = true;
    });
  }
  // Joined outside the lock: they have finished, so this does not wait.
  done.clear();
}

void joinSendTasks() {
  std::list<std::unique_ptr<Task>> all;
  {
    std::lock_guard lock(tasksMu);
    // Swapped out so the joins run without tasksMu, which a running task needs if it calls
    // startSendTask.
    all.swap(tasks());
  }
  all.clear();
}

}  // namespace zorv::app
