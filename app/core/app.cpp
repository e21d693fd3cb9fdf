#include "core/app.hpp"

#include <chrono>

#include <QCoreApplication>
#include <QMetaObject>

#if defined(__SANITIZE_THREAD__)
#define ZORV_TSAN_MARKS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZORV_TSAN_MARKS 1
#endif
#endif
#if ZORV_TSAN_MARKS
#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);

// QProcess starts its child with clone(CLONE_VM | CLONE_VFORK): the child runs on the parent's
// memory, so the sanitizer's after-fork bookkeeping for the child (done by its clone interceptor)
// overwrites the state of the parent's thread. From then on that thread's locks went unseen, and
// every lock it shares with another thread looked like a race. In this build the child is made by
// a real fork instead, which the sanitizer handles; every other clone goes on unchanged.
extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  pid_t* parentTid = va_arg(ap, pid_t*);
  void* tls = va_arg(ap, void*);
  pid_t* childTid = va_arg(ap, pid_t*);
  va_end(ap);
  constexpr int kSpawn = CLONE_VM | CLONE_VFORK;
  constexpr int kKnown = kSpawn | CLONE_PIDFD | CSIGNAL;
  if ((flags & kSpawn) == kSpawn && (flags & ~kKnown) == 0 && (flags & CSIGNAL) == SIGCHLD) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn(arg));
    if (pid < 0) return -1;
    if (flags & CLONE_PIDFD) {
      int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      if (fd < 0) {
        int err = errno;
        if (err != ESRCH) {  // still ours: end it rather than leave it unwatched
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        }
        errno = err;
        return -1;
      }
      *parentTid = fd;
    }
    return pid;
  }
  using CloneFn = int (*)(int (*)(void*), void*, int, void*, ...);
  static auto next = reinterpret_cast<CloneFn>(dlsym(RTLD_NEXT, "clone"));
  return next(fn, stack, flags, arg, parentTid, tls, childTid);
}
#endif

namespace zorv::app {
namespace {

std::atomic<App*> current{nullptr};

// Qt hands a posted call to the GUI thread through its own locks, which the thread sanitizer
// cannot see (Qt is not built for it): the call object made on one thread and run and freed on the
// other looked like a race. The marks state the hand-off; they do nothing in other builds.
[[maybe_unused]] char handOff;
void postedFrom([[maybe_unused]] void* at = &handOff) {
#if ZORV_TSAN_MARKS
  __tsan_release(at);
#endif
}
void postedTo([[maybe_unused]] void* at = &handOff) {
#if ZORV_TSAN_MARKS
  __tsan_acquire(at);
#endif
}

// What postQueued gives Qt. Qt moves it into the call object it queues, so that move is the
// posting thread's last write to it. The posting thread may also be the one that frees it, after
// the run (Qt counts its references to the call object): the run's end is marked too. The marks
// are on the object's own address, so one call's hand-off orders nothing else.
struct QueuedCall {
  std::function<void()> fn;
  explicit QueuedCall(std::function<void()> f) : fn(std::move(f)) {}
  QueuedCall(QueuedCall&& o) noexcept : fn(std::move(o.fn)) { postedFrom(this); }
  QueuedCall(const QueuedCall& o) : fn(o.fn) { postedFrom(this); }
  ~QueuedCall() { postedTo(this); }
  void operator()() const {
    auto* self = const_cast<QueuedCall*>(this);
    postedTo(self);
    fn();
    postedFrom(self);
  }
};

// A drain of the GUI hand-off queue yields to other events after this long, so that input stays
// responsive under thousands of queued row and bar updates.
constexpr auto kDrainSlice = std::chrono::milliseconds(20);

}  // namespace

App::App() : previous_(current.exchange(this)) {}

App::~App() {
  joinTasks();
  // The layers' state ends newest first: a part made later may refer to an earlier one.
  std::vector<Part> parts;
  {
    std::lock_guard lock(mu_);
    parts = std::move(parts_);
  }
  while (!parts.empty()) parts.pop_back();
  current = previous_;
}

void App::joinTasks() {
  tasks_.JoinAll();
  std::vector<std::function<void()>> joins;
  {
    std::lock_guard lock(mu_);
    for (auto it = parts_.rbegin(); it != parts_.rend(); ++it)
      if (it->join) joins.push_back(it->join);
  }
  for (auto& join : joins) join();
  // What the parts' last work handed over to tasks.
  tasks_.JoinAll();
}

Ctx App::ctx() {
  std::lock_guard lock(mu_);
  if (!ctx_) ctx_ = Context::WithCancel(Context::Background());
  return ctx_;
}

Ctx App::resetCtx() {
  std::lock_guard lock(mu_);
  ctx_ = Context::WithCancel(Context::Background());
  return ctx_;
}

void App::addCleanup(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  cleanups_.push_back(std::move(fn));
}

std::vector<std::function<void()>> App::takeCleanups() {
  std::lock_guard lock(mu_);
  return std::exchange(cleanups_, {});
}

void App::setStartPaths(std::vector<std::string> paths) {
  std::lock_guard lock(mu_);
  startPaths_ = std::move(paths);
}

std::vector<std::string> App::takeStartPaths() {
  std::lock_guard lock(mu_);
  return std::exchange(startPaths_, {});
}

void* App::findPart(std::type_index type) {
  std::lock_guard lock(mu_);
  for (const Part& p : parts_)
    if (p.type == type) return p.object.get();
  return nullptr;
}

void* App::addPart(std::type_index type, std::shared_ptr<void> object, std::function<void()> join) {
  std::shared_ptr<void> lost;  // one another thread made meanwhile wins; ours ends unlocked
  std::lock_guard lock(mu_);
  for (const Part& p : parts_) {
    if (p.type != type) continue;
    lost = std::move(object);
    return p.object.get();
  }
  parts_.push_back(Part{type, std::move(object), std::move(join)});
  return parts_.back().object.get();
}

// Work for the GUI thread waits in one queue drained by a single posted call: thousands of rows
// and bar updates from copy threads cost one event instead of one each, and Qt's posted-event list
// (which it scans on every layout or paint request) stays short.
void App::postToMain(QCoreApplication* app, std::function<void()> fn) {
  if (!app || !fn) return;
  {
    std::lock_guard lock(mu_);
    mainWork_.push_back(std::move(fn));
    if (drainPosted_ == app) return;
    drainPosted_ = app;
  }
  postDrain(app);
}

// The posted drain of an App's queue; nothing once the App has ended (its queue went with it).
// Qt moves the call into the object it queues, so the last move is the posting thread's last
// write to it; the GUI thread's run, or its drop of a call that never ran, comes after it.
struct App::DrainCall {
  std::weak_ptr<App*> alive;
  explicit DrainCall(std::weak_ptr<App*> a) : alive(std::move(a)) {}
  DrainCall(DrainCall&& o) noexcept : alive(std::move(o.alive)) { postedFrom(); }
  DrainCall(const DrainCall& o) : alive(o.alive) { postedFrom(); }
  ~DrainCall() { postedTo(); }
  void operator()() const {
    postedTo();
    if (auto self = alive.lock()) (*self)->drainMain();
    postedFrom();  // the posting thread may free it (see QueuedCall)
  }
};

void App::postDrain(QCoreApplication* app) {
  QMetaObject::invokeMethod(app, DrainCall(self_), Qt::QueuedConnection);
}

void App::drainMain() {
  auto until = std::chrono::steady_clock::now() + kDrainSlice;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (mainWork_.empty()) {
        drainPosted_ = nullptr;
        return;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      fn = std::move(mainWork_.front());
      mainWork_.pop_front();
    }
    fn();
  }
  if (QCoreApplication* app = QCoreApplication::instance()) postDrain(app);
}

void postQueued(QObject* context, std::function<void()> fn) {
  if (!context || !fn) return;
  QMetaObject::invokeMethod(context, QueuedCall(std::move(fn)), Qt::QueuedConnection);
}

App& zorvApp() {
  if (App* a = current.load()) return *a;
  // Made on first use and never destroyed: its tasks may still run while static objects end.
  static App* fallback = new App;
  return *fallback;
}

}  // namespace zorv::app
