/*
 * Keeps the installed hooks behind one mutex and runs background tasks and keep-awake changes
 * through them, or through its own fallbacks when a hook is empty.
 */
#include "web/shell_hooks.hpp"

#include <atomic>
#include <mutex>

#include "base/task_group.hpp"

namespace zorv::web {
namespace {

std::mutex hooksMu;
ShellHooks& hooks() {
  static ShellHooks h;
  return h;
}
std::atomic<int> ownCounter{0};

}  // namespace

void SetShellHooks(ShellHooks h) {
  std::lock_guard lock(hooksMu);
  hooks() = std::move(h);
}

ShellHooks GetShellHooks() {
  std::lock_guard lock(hooksMu);
  return hooks();
}

int Caffeinate(int delta) {
  // Copied out so that the hook runs with hooksMu free and may call GetShellHooks itself.
  std::function<int(int)> fn;
  {
    std::lock_guard lock(hooksMu);
    fn = hooks().caffeinate;
  }
  if (fn) return fn(delta);
  if (delta == 0) {
    ownCounter = 0;
    return 0;
  }
  // fetch_add returns the old value: from 1, a delta of -1 returns 0.
  return ownCounter.fetch_add(delta) + delta;
}

int KeepAwakeCount() { return ownCounter.load(); }

void Spawn(std::function<void()> fn) {
  std::function<void(std::function<void()>)> spawn;
  {
    std::lock_guard lock(hooksMu);
    spawn = hooks().spawn;
  }
  if (spawn) return spawn(std::move(fn));
  static TaskGroup own;
  own.Spawn(std::move(fn));
}

}  // namespace zorv::web
