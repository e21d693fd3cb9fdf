// Waiting on a condition variable that a Context's end also wakes. The lock and the condition
// live in a shared Signal so that a cancellation running late on another thread never touches
// freed memory.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.hpp"

namespace zorv::wormhole::magic {

struct Signal {
  std::mutex mu;
  std::condition_variable cv;
};

// Registers the wake-up for the lifetime of the object. Construct it before taking the lock: a
// context that has already ended runs the wake-up at once, and that takes the lock.
class CtxWake {
 public:
  CtxWake(const Ctx& ctx, const std::shared_ptr<Signal>& s) : ctx_(ctx) {
    if (!ctx_) return;
    id_ = ctx_->OnCancel([s] {
      { std::lock_guard g(s->mu); }
      s->cv.notify_all();
    });
  }
  ~CtxWake() {
    if (ctx_) ctx_->RemoveCallback(id_);
  }
  CtxWake(const CtxWake&) = delete;
  CtxWake& operator=(const CtxWake&) = delete;

 private:
  Ctx ctx_;
  uint64_t id_ = 0;
};

inline bool Ended(const Ctx& ctx) { return ctx && ctx->Done(); }
inline Error EndedError(const Ctx& ctx) { return ctx && ctx->Err() ? *ctx->Err() : Error(std::string(kContextCanceled)); }

}  // namespace zorv::wormhole::magic
