// What the web services need from the graphical shell, given to them rather than reached for: the
// shell fills these once at start (tests fill them with their own values). Every member may be
// left empty; the server then uses the fallback named beside it.
#pragma once

#include <functional>
#include <string>

#include "base/context.hpp"

namespace zorv::web {

struct ShellHooks {
  // The application context; a stop's drain also ends when it ends. Empty: never ends.
  Ctx appCtx;
  // Adds a change to the process-wide keep-awake counter (0 resets it) and returns the new
  // count. Empty: a counter of the web services' own (see KeepAwakeCount).
  std::function<int(int)> caffeinate;
  // The storage root; the TLS key is kept there. Empty: the configuration folder of the engine.
  std::string storageRoot;
  // The staging folder, for the listing's title. Empty result: "WebDAV".
  std::function<std::string()> stagingDir;
  // The application icon as PNG bytes (served as /favicon.ico); empty: 404.
  std::string appIcon;
  // Called after a successful PUT, DELETE, MKCOL or MOVE (refreshes the Send tab and chat pages).
  std::function<void()> refreshSendView;
  // Runs a background task in the shell's task group, which its ordered clean-up joins. Empty:
  // a task group of the web services' own, joined when the process ends.
  std::function<void(std::function<void()>)> spawn;
};

// Installs the hooks; call before the first Start.
void SetShellHooks(ShellHooks hooks);
// A copy of the installed hooks.
ShellHooks GetShellHooks();

// Runs fn in the background through the shell's hook, or in the own task group.
void Spawn(std::function<void()> fn);

// The keep-awake change through the shell's hook, or the own counter when none is installed.
int Caffeinate(int delta);
// The own counter's value (only moves while no caffeinate hook is installed).
int KeepAwakeCount();

}  // namespace zorv::web
