#include "base/context.hpp"

#include <queue>
#include <thread>

namespace zorv {
namespace {

// One process-wide timer thread fires every deadline; contexts are held weakly so an abandoned
// context with a far deadline costs nothing but a queue entry.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer timer;
    return timer;
  }

  void add(Context::Clock::time_point at, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    queue_.push(Entry{at, std::move(ctx)});
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct Entry {
    Context::Clock::time_point at;
    std::weak_ptr<Context> ctx;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!stopping_ && !st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = queue_.top().at;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto weak = queue_.top().ctx;
      queue_.pop();
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->CancelWith(Error(std::string(kDeadlineExceeded)));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  bool stopping_ = false;
  std::jthread thread_;
};

}  // namespace

Ctx Context::Background() {
  static Ctx root = Ctx(new Context());
  return root;
}

Ctx Context::makeChild(const Ctx& parent, std::optional<Clock::time_point> deadline) {
  Ctx child(new Context());
  // A deadline the child only inherits is the parent's to fire: a timer of the child's own for the
  // same instant could end the child while the parent still looks live.
  bool inherited = false;
  if (parent) {
    auto pd = parent->Deadline();
    if (pd && (!deadline || *pd <= *deadline)) {
      deadline = pd;
      inherited = true;
    }
  }
  child->deadline_ = deadline;
  if (parent) {
    child->parent_ = parent;
    std::weak_ptr<Context> weak = child;
    uint64_t id = parent->OnCancel([weak, p = parent.get()] {
      if (auto c = weak.lock()) c->CancelWith(p->Err().value_or(Error(std::string(kContextCanceled))));
    });
    std::lock_guard lock(child->mu_);
    child->parentCallback_ = id;
  }
  if (deadline && !inherited) {
    if (*deadline <= Clock::now()) {
      child->CancelWith(Error(std::string(kDeadlineExceeded)));
    } else {
      DeadlineTimer::instance().add(*deadline, child);
    }
  }
  return child;
}

Ctx Context::WithCancel(const Ctx& parent) { return makeChild(parent, std::nullopt); }

Ctx Context::WithDeadline(const Ctx& parent, Clock::time_point deadline) {
  return makeChild(parent, deadline);
}

Context::~Context() {
  if (auto p = parent_.lock(); p && parentCallback_) p->RemoveCallback(parentCallback_);
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) {
  if (id == 0) return;
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) || pending_.erase(id)) return;
  // On the cancelling thread the callback is further up this very stack: waiting would never end.
  if (cancelThread_ == std::this_thread::get_id()) return;
  ran_.wait(lock, [&] { return running_ != id; });
}

void Context::CancelWith(Error err) {
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(err);
    pending_.swap(callbacks_);
    cancelThread_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  // One at a time, taken out under the lock, so that a removal either finds a callback still
  // pending (and it never runs) or knows that it is the one running.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) {
        cancelThread_ = {};
        return;
      }
      auto it = pending_.begin();
      running_ = it->first;
      fn = std::move(it->second);
      pending_.erase(it);
    }
    fn();
    fn = nullptr;  // what it holds goes before a waiting owner is let go
    {
      std::lock_guard lock(mu_);
      running_ = 0;
    }
    ran_.notify_all();
  }
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return err_.has_value(); });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return err_.has_value(); });
}

}  // namespace zorv
