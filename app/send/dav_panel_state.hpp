// What the WebDAV panel's handlers and its worker threads share (internal to the panel's files).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <QPointer>

#include "base/context.hpp"
#include "send/dav_panel.hpp"

namespace zorv::app {

// Outlives its panel: listener threads hold it after a rebuild of the tab dropped the widgets.
struct DavPanel::Shared {
  std::mutex mu;  // everything below
  std::string link;  // the panel link's URL (dav:// or davs://), empty while none
  std::string host;  // the host select's value
  Ctx refreshCancel, chatCancel;
  std::string refreshURL;  // the base URL the running refresh listener was started for
  bool refreshRunning = false;  // its loop has not returned yet
  std::string chatURL;          // the base URL of the chat listener the panel started, while it runs
                                // or after it opened the chat page
  QPointer<DavPanel> panel;
};

// The panel of the shared state, for posting to it (use it on the GUI thread only).
QPointer<DavPanel> davPanelOfShared(DavPanel::Shared& shared);
// switchToWebDAVTree, the chat listener starter and the stop of both listeners, on the shared
// state alone, so that worker threads never touch the panel's widgets. Any thread.
void davSwitchTree(const std::shared_ptr<DavPanel::Shared>& shared);
void davStartChatListener(const std::shared_ptr<DavPanel::Shared>& shared, const std::string& url);
void davStopListeners(DavPanel::Shared& shared);

}  // namespace zorv::app
