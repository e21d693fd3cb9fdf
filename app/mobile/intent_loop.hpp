// The mobile intent loop (ZORV_AS_MOBILE): one worker takes what a mobile system hands the
// application — share links and URIs (deepLinkChan), shared text (sharedTextChan) and lifecycle
// events (lifecycleChan) — and applies each, in order, to the latest Send tab on the GUI thread.
// There are no Android intents here: the QR panel and pasted links feed deepLinkChan, and the
// toolkit's application-state changes stand in for the lifecycle events.
#pragma once

#include <string>

#include "base/context.hpp"
#include "core/shell_env.hpp"

namespace zorv::app {

// "stop", "resume", "storagePermissionDenied", "storagePermissionGranted"; others are ignored.
StringChannel& lifecycleChan();

// One text of each queue, as the loop hands it over. GUI thread.
void intentDeepLink(const std::string& text);
void intentSharedText(const std::string& text);
void intentLifecycle(const std::string& event);

// Starts the loop for ctx unless one runs already; it ends with ctx. Also feeds lifecycleChan
// from the application's state changes (once per App). Both belong to the App current at the call.
// GUI thread.
void startIntentLoop(const Ctx& ctx);
// Whether a loop runs now (tests).
bool intentLoopRunning();

}  // namespace zorv::app
