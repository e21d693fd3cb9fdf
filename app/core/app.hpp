// The graphical process's owner of what outlives every build of the window: the background tasks
// (workers of the drivers, the savers, the adders, the intent loop, the update check), each joined
// by the ordered clean-up once the application context has ended, so none runs past it; and the
// process state the tabs share (the application context, the GUI hand-off queue, the selected tab
// and the tab callbacks, the interface language, the channels the shell feeds), in one place
// instead of a static with a lock of its own in each file.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/task_group.hpp"
#include "core/shell_env.hpp"

class QCoreApplication;
class QObject;

namespace zorv::app {

class App {
 public:
  // Becomes the process's App until it goes (the one before it comes back then).
  App();
  // Joins every task still running, then ends the state of the layers in the reverse order of
  // their making.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Where background work runs. Any thread.
  TaskGroup& tasks() { return tasks_; }
  // Waits for every task, also those that running tasks start meanwhile, then for the threads of
  // the parts that have their own (see part). Not from a task.
  void joinTasks();

  // The environment as the shell read it at start; written once before any other thread runs.
  ShellEnv& env() { return env_; }

  // The context of every long-lived worker, cancelled only at shutdown. Made on first use;
  // resetCtx replaces it (the shell at start, tests between cases). Any thread.
  Ctx ctx();
  Ctx resetCtx();

  // Functions the shutdown runs in list order. Any thread.
  void addCleanup(std::function<void()> fn);
  std::vector<std::function<void()>> takeCleanups();

  // Existing paths given on a graphical start, for the Send tab to queue. Any thread.
  void setStartPaths(std::vector<std::string> paths);
  std::vector<std::string> takeStartPaths();

  // The selected tab, kept across rebuilds; the functions run when a tab is selected, by index,
  // replaced at every rebuild; the active interface language. GUI thread.
  int& currentTab() { return currentTab_; }
  std::map<int, std::function<void()>>& tabCallbacks() { return tabCallbacks_; }
  std::string& currentLang() { return currentLang_; }

  // While on, received files are staged for sending on (the staging folder is the receive
  // folder). Any thread.
  std::atomic<bool>& forwardMode() { return forwardMode_; }

  // Incoming share links, text shared into the application, and the mobile lifecycle events
  // ("start", "stop", ...). Any thread.
  StringChannel& deepLinks() { return deepLinks_; }
  StringChannel& sharedText() { return sharedText_; }
  StringChannel& lifecycle() { return lifecycle_; }

  // Posts fn to the GUI thread of app through one queue that a single posted call drains. Any
  // thread.
  void postToMain(QCoreApplication* app, std::function<void()> fn);

  // The state of a layer above this one (which this file cannot name): one T, made on first use
  // with T's default constructor and ended with the App. Any thread; what T holds keeps its own
  // thread rules. A T that runs threads of its own offers join(): joinTasks calls it after the
  // tasks (newest part first), and T must take work again after it.
  template <class T>
  T& part();

 private:
  struct Part {
    std::type_index type;
    std::shared_ptr<void> object;
    std::function<void()> join;  // empty for a part without threads
  };
  void* findPart(std::type_index type);
  void* addPart(std::type_index type, std::shared_ptr<void> object, std::function<void()> join);
  struct DrainCall;
  void postDrain(QCoreApplication* app);
  void drainMain();

  TaskGroup tasks_;
  App* previous_;
  std::shared_ptr<App*> self_ = std::make_shared<App*>(this);  // what a posted drain checks

  std::mutex mu_;  // guards the members below it
  Ctx ctx_;
  std::vector<std::function<void()>> cleanups_;
  std::vector<std::string> startPaths_;
  std::vector<Part> parts_;  // in the order of their making
  std::deque<std::function<void()>> mainWork_;
  QCoreApplication* drainPosted_ = nullptr;  // the application a drain is posted to, if any

  ShellEnv env_;
  int currentTab_ = 0;
  std::map<int, std::function<void()>> tabCallbacks_;
  std::string currentLang_ = "en-US";
  std::atomic<bool> forwardMode_{false};
  StringChannel deepLinks_{100};
  StringChannel sharedText_{100};
  StringChannel lifecycle_{100};
};

// The App runGraphical made, or (in tests and tools that build tabs without it) one that lives
// until the process exits.
App& zorvApp();

// Runs fn on context's thread through Qt's queue, as a queued QMetaObject::invokeMethod does
// (dropped when context goes first), with the hand-off stated for the thread sanitizer. For calls
// made on another thread. Any thread.
void postQueued(QObject* context, std::function<void()> fn);

template <class T>
T& App::part() {
  if (void* p = findPart(typeid(T))) return *static_cast<T*>(p);
  // Made outside the lock: T's constructor may reach other parts.
  auto made = std::make_shared<T>();
  std::function<void()> join;
  if constexpr (requires(T& t) { t.join(); }) join = [raw = made.get()] { raw->join(); };
  return *static_cast<T*>(addPart(typeid(T), std::move(made), std::move(join)));
}

}  // namespace zorv::app
