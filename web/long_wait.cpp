#include "web/long_wait.hpp"

#include <mutex>
#include <utility>

#include "base/context.hpp"
#include "web/shell_hooks.hpp"

namespace zorv::web {

// Ended once, by whichever comes first: the route's watch or the wait's context (the limit, or
// the end of the application context it is a child of).
struct LongWait::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  LongWaitSpec spec;
  std::function<void(Response)> deliver;  // empty once answered
  Ctx ctx;
  uint64_t watchId = 0, ctxId = 0;
  bool done = false;

  void finish(bool fired) {
    std::function<void(Response)> out;
    uint64_t w = 0, c = 0;
    {
      std::lock_guard g(mu);
      if (done) return;
      done = true;
      out = std::move(deliver);
      w = std::exchange(watchId, 0);
      c = std::exchange(ctxId, 0);
    }
    drop(w, c);
    out(spec.answer(fired));
  }

  // Outside the lock: removing the context's callback waits for it when it is running on another
  // thread, and it takes the lock. Both drops are safe from inside the callbacks themselves.
  void drop(uint64_t w, uint64_t c) {
    if (w) spec.unwatch(w);
    if (c) {
      ctx->RemoveCallback(c);
      ctx->Cancel();  // lets go of the limit's timer
    }
  }
};

std::shared_ptr<LongWait> LongWait::Start(LongWaitSpec spec, std::function<void(Response)> deliver) {
  auto s = std::make_shared<State>();
  s->spec = std::move(spec);
  s->deliver = std::move(deliver);
  s->ctx = Context::WithDeadline(GetShellHooks().appCtx, Context::Clock::now() + s->spec.limit);
  uint64_t w = s->spec.watch([s](bool fired) { s->finish(fired); });
  uint64_t c = s->ctx->OnCancel([s] { s->finish(false); });
  {
    std::lock_guard g(s->mu);
    // Ended while the watches were being set: they are dropped here, else by finish.
    s->watchId = s->done ? 0 : w;
    s->ctxId = s->done ? 0 : c;
    if (!s->done) w = c = 0;
  }
  s->drop(w, c);
  return std::shared_ptr<LongWait>(new LongWait(s));
}

void LongWait::Finish(bool fired) { s_->finish(fired); }

}  // namespace zorv::web
