// How a receiver's session ends. Its steps run on whichever thread has something to act on: the
// thread that reads the control connection handles each frame as it arrives, and the data worker
// that lands a file's last chunk chooses and asks for the next file itself. Each of them takes the
// session's turn (one step at a time), and the one whose step ends the session gives its result
// here, where the session thread waits for it. A hand-off to the session thread per message was
// two wake-ups on the path of every file, a cost that a folder of small files pays 20,000 times.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/error.hpp"

namespace zorv {

class SessionOutcome {
 public:
  // The session's result; the first one given wins. Called with the session's turn held, so that
  // no step begins after it.
  void Finish(Result<> result) {
    std::lock_guard lock(mu_);
    if (result_) return;
    result_ = std::move(result);
    cv_.notify_all();
  }
  // True once a result is given: no further step may run.
  bool Over() const {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }
  Result<> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return result_.has_value(); });
    return *result_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<>> result_;
};

}  // namespace zorv
