// A cancellation tree with optional deadlines. Cancelling a context cancels its children and runs
// the callbacks registered on it (sockets use this to shut themselves down and wake readers).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace zorv {

inline constexpr std::string_view kContextCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

class Context;
using Ctx = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled by itself.
  static Ctx Background();
  static Ctx WithCancel(const Ctx& parent);
  static Ctx WithDeadline(const Ctx& parent, Clock::time_point deadline);
  static Ctx WithTimeout(const Ctx& parent, Clock::duration timeout) {
    return WithDeadline(parent, Clock::now() + timeout);
  }

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel() { CancelWith(Error(std::string(kContextCanceled))); }
  bool Done() const;
  // nullopt while live; "context canceled" or "context deadline exceeded" afterwards.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Runs fn when the context ends (at once, on this thread, when it already has). The id lets the
  // owner remove the callback before the context ends; 0 means it already ran.
  uint64_t OnCancel(std::function<void()> fn);
  // After it returns the callback neither runs nor is running, so the owner may free what it
  // touches. A callback that a cancel on another thread is running is waited for; on the
  // cancelling thread itself (from inside a callback of that cancel) nothing is waited for.
  // Do not call it holding a lock that the callback takes.
  void RemoveCallback(uint64_t id);

  // Waits until the context ends or the timeout passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  // Internal: ends the context with the given error.
  void CancelWith(Error err);

 private:
  Context() = default;
  static Ctx makeChild(const Ctx& parent, std::optional<Clock::time_point> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<Clock::time_point> deadline_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  // The cancel under way: callbacks still to run, the one running and the thread running them.
  std::map<uint64_t, std::function<void()>> pending_;
  uint64_t running_ = 0;
  std::thread::id cancelThread_;
  std::condition_variable ran_;
  uint64_t nextId_ = 1;
  std::weak_ptr<Context> parent_;
  uint64_t parentCallback_ = 0;
};

// Cancels a context when destroyed, for scopes that own a child context.
class CancelOnExit {
 public:
  explicit CancelOnExit(Ctx ctx) : ctx_(std::move(ctx)) {}
  ~CancelOnExit() { if (ctx_) ctx_->Cancel(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Ctx ctx_;
};

}  // namespace zorv
