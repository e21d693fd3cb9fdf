/*
 * Holds one process-wide context and one list of cleanup functions, both guarded by the same mutex
 * and kept in function-local statics, so they exist from first use. The context is created on the
 * first request and handed out from then on until a reset replaces it. Besides that, it reads
 * environment switches, where an empty value counts as unset, and posts functions to the GUI
 * thread.
 */
#include "app_state.hpp"

#include <cstdlib>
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

bool noDialogs() { return !envValue("ZORV_NO_DIALOGS").empty(); }
bool asMobile() { return !envValue("ZORV_AS_MOBILE").empty(); }

void addCleanupFunc(std::function<void()> fn) {
  std::lock_guard lock(mu);
  cleanupSlot().push_back(std::move(fn));
}

std::vector<std::function<void()>> takeCleanupFuncs() {
  std::lock_guard lock(mu);
  // The exchange empties the list under the lock, so a second call gets nothing and the caller
  // runs the functions without holding mu.
  return std::exchange(cleanupSlot(), {});
}

void runOnMain(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || !fn) return;
  // Queued even when called on the GUI thread: fn runs after control is back in the event loop.
  QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

}  // namespace zorv::app
