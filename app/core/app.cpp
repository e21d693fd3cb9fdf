#include "core/app.hpp"

#include <atomic>

namespace zorv::app {
namespace {

std::atomic<App*> current{nullptr};

}  // namespace

App::App() : previous_(current.exchange(this)) {}

App::~App() {
  tasks_.JoinAll();
  current = previous_;
}

App& zorvApp() {
  if (App* a = current.load()) return *a;
  // Made on first use and never destroyed: its tasks may still run while static objects end.
  static App* fallback = new App;
  return *fallback;
}

}  // namespace zorv::app
