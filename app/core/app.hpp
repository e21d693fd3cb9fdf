// The graphical process's owner of what outlives every build of the window: the background tasks
// (workers of the drivers, the savers, the adders, the intent loop, the update check), each joined
// by the ordered clean-up once the application context has ended, so none runs past it.
#pragma once

#include "base/task_group.hpp"

namespace zorv::app {

class App {
 public:
  // Becomes the process's App until it goes (the one before it comes back then).
  App();
  // Joins every task still running.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Where background work runs. Any thread.
  TaskGroup& tasks() { return tasks_; }
  // Waits for every task, also those that running tasks start meanwhile. Not from a task.
  void joinTasks() { tasks_.JoinAll(); }

 private:
  TaskGroup tasks_;
  App* previous_;
};

// The App runGraphical made, or (in tests and tools that build tabs without it) one that lives
// until the process exits.
App& zorvApp();

}  // namespace zorv::app
