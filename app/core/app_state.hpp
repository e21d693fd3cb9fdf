// Process-wide state of the graphical mode that several foundation pieces share: the application
// context, the environment switches read once at start, and the shutdown clean-up list.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.hpp"

namespace zorv::app {

// One cancellable context for the whole graphical process, cancelled only at shutdown. Made on
// first use; tests may replace it with resetAppCtx().
Ctx appCtx();
Ctx resetAppCtx();

// Environment switches; a variable counts as set when its value is non-empty. Read on each call
// so that tests can change them; the shell reads them once at start.
bool noDialogs();  // ZORV_NO_DIALOGS
bool asMobile();   // ZORV_AS_MOBILE
std::string envValue(const char* name);
// The storage root: $XDG_DATA_HOME/zorv, else ~/.local/share/zorv (an empty variable counts as
// unset). Preferences, the staging folder and received files live there.
std::string storageRoot();

// Functions run at shutdown in list order (removal of network-share mappings, for one).
// Callable from any thread.
void addCleanupFunc(std::function<void()> fn);
std::vector<std::function<void()>> takeCleanupFuncs();

// Posts fn to the GUI thread (the thread of the QApplication); never blocks, also callable there.
void runOnMain(std::function<void()> fn);

}  // namespace zorv::app
