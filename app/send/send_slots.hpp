// The Send tab's cancel slots: the send cancel channel (a one-shot signal each start replaces) and
// the cancel function of a running tunnel. The GUI thread, the send worker and the transfer
// monitor all reach them, so every read and write is atomic.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "base/context.hpp"

namespace zorv::app {

// A one-shot signal that is only ever closed: a context nobody else cancels.
inline Ctx newCancelChannel() { return Context::WithCancel(Context::Background()); }

class CancelChannelSlot {
 public:
  CancelChannelSlot() : ch_(newCancelChannel()) {}
  Ctx load() const {
    std::lock_guard lock(mu_);
    return ch_;
  }
  void store(Ctx ch) {
    std::lock_guard lock(mu_);
    ch_ = std::move(ch);
  }
  // Closes the channel the slot holds unless it is closed already.
  void closeCurrent() const {
    Ctx ch = load();
    if (ch && !ch->Done()) ch->Cancel();
  }
  // Closes the current channel (when open) and puts a new open one in its place; gives the new one.
  Ctx renew() {
    closeCurrent();
    Ctx fresh = newCancelChannel();
    store(fresh);
    return fresh;
  }

 private:
  mutable std::mutex mu_;
  Ctx ch_;
};

class CancelFuncSlot {
 public:
  void set(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    fn_ = std::move(fn);
  }
  void clear() { set({}); }
  bool empty() const {
    std::lock_guard lock(mu_);
    return !fn_;
  }
  // Calls the function outside the lock, so it may clear the slot itself.
  void call() const {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = fn_;
    }
    if (fn) fn();
  }

 private:
  mutable std::mutex mu_;
  std::function<void()> fn_;
};

}  // namespace zorv::app
