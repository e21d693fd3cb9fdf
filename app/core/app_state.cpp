/*
 * Passes calls on to the current App, which holds the context, the clean-up list and the GUI
 * queue, and reads environment variables without caching them.
 */
#include "core/app_state.hpp"

#include <cstdlib>

#include <QCoreApplication>

#include "core/app.hpp"

namespace zorv::app {

Ctx appCtx() { return zorvApp().ctx(); }

Ctx resetAppCtx() { return zorvApp().resetCtx(); }

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string storageRoot() {
  std::string data = envValue("XDG_DATA_HOME");
  if (!data.empty()) return data + "/zorv";
  std::string home = envValue("HOME");
  // With both variables empty the root is ./.local/share/zorv, relative to the working directory.
  return (home.empty() ? std::string(".") : home) + "/.local/share/zorv";
}

bool noDialogs() { return !envValue("ZORV_NO_DIALOGS").empty(); }
bool asMobile() { return !envValue("ZORV_AS_MOBILE").empty(); }

void addCleanupFunc(std::function<void()> fn) { zorvApp().addCleanup(std::move(fn)); }

std::vector<std::function<void()>> takeCleanupFuncs() { return zorvApp().takeCleanups(); }

// Without a QCoreApplication, postToMain drops fn.
void runOnMain(std::function<void()> fn) { zorvApp().postToMain(QCoreApplication::instance(), std::move(fn)); }

}  // namespace zorv::app
