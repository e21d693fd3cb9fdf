#include "core/app_state.hpp"

#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>

#include <QCoreApplication>
#include <QMetaObject>

namespace zorv::app {
namespace {

std::mutex mu;
Ctx& ctxSlot() {
  static Ctx ctx;
  return ctx;
}
std::vector<std::function<void()>>& cleanupSlot() {
  static std::vector<std::function<void()>> funcs;
  return funcs;
}

}  // namespace

Ctx appCtx() {
  std::lock_guard lock(mu);
  if (!ctxSlot()) ctxSlot() = Context::WithCancel(Context::Background());
  return ctxSlot();
}

Ctx resetAppCtx() {
  std::lock_guard lock(mu);
  ctxSlot() = Context::WithCancel(Context::Background());
  return ctxSlot();
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string storageRoot() {
  std::string data = envValue("XDG_DATA_HOME");
  if (!data.empty()) return data + "/zorv";
  std::string home = envValue("HOME");
  return (home.empty() ? std::string(".") : home) + "/.local/share/zorv";
}

bool noDialogs() { return !envValue("ZORV_NO_DIALOGS").empty(); }
bool asMobile() { return !envValue("ZORV_AS_MOBILE").empty(); }

void addCleanupFunc(std::function<void()> fn) {
  std::lock_guard lock(mu);
  cleanupSlot().push_back(std::move(fn));
}

std::vector<std::function<void()>> takeCleanupFuncs() {
  std::lock_guard lock(mu);
  return std::exchange(cleanupSlot(), {});
}

namespace {

// Work for the GUI thread waits in one queue drained by a single posted call: thousands of rows
// and bar updates from copy threads cost one event instead of one each, and Qt's posted-event list
// (which it scans on every layout or paint request) stays short. A drain yields to other events
// after a slice of time so that input stays responsive.
struct MainQueue {
  std::mutex mu;
  std::deque<std::function<void()>> work;
  QCoreApplication* posted = nullptr;  // the application a drain is posted to, if any
};
MainQueue& mainQueue() {
  static MainQueue q;
  return q;
}
constexpr auto kDrainSlice = std::chrono::milliseconds(20);

void postDrain(QCoreApplication* app);

void drainMain() {
  MainQueue& q = mainQueue();
  auto until = std::chrono::steady_clock::now() + kDrainSlice;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(q.mu);
      if (q.work.empty()) {
        q.posted = nullptr;
        return;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      fn = std::move(q.work.front());
      q.work.pop_front();
    }
    fn();
  }
  postDrain(QCoreApplication::instance());
}

void postDrain(QCoreApplication* app) {
  if (app) QMetaObject::invokeMethod(app, drainMain, Qt::QueuedConnection);
}

}  // namespace

void runOnMain(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !fn) return;
  MainQueue& q = mainQueue();
  {
    std::lock_guard lock(q.mu);
    q.work.push_back(std::move(fn));
    if (q.posted == app) return;
    q.posted = app;
  }
  postDrain(app);
}

}  // namespace zorv::app
