// The receive controller behind the Receive tab: Download's checks, the mode choice, the engine's
// environment and the start of an engine or tunnel receive, Cancel, and the tab's other buttons.
// It drives the tab only through the tab's verbs, and from worker threads only through what they
// post to the GUI thread. One per build of the window, a child of its tab.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>

#include "base/context.hpp"
#include "receive/recv_list.hpp"
#include "starters/starters.hpp"
#include "zorv/client.hpp"
#include "zorv/options.hpp"

class QWidget;

namespace zorv::app {

class RecvSaver;
class RecvTab;

// The receive cancel signal and the tunnel cancel slot, shared with the threads of a tunnel
// receive, which may end after their controller. Any thread.
class RecvCancels {
 public:
  RecvCancels() : recvCancel_(Context::WithCancel(Context::Background())) {}
  // Only ever cancelled; each start of a receive replaces it.
  Ctx recvCancel() const;
  // Cancels the old signal and gives the fresh one.
  Ctx renew();
  // The cancel function of a running tunnel receive, or none.
  void setTunnelCancel(std::function<void()> fn);
  std::function<void()> tunnelCancel() const;

 private:
  mutable std::mutex mu_;
  Ctx recvCancel_;
  std::function<void()> tunnelCancel_;
};

class RecvController : public QObject {
  Q_OBJECT
 public:
  // Acts on tab's buttons; the saver saves out of tab's list, with its dialogs over window. GUI
  // thread.
  RecvController(RecvTab* tab, QWidget* window);

  // The received-files list of the tab. Any thread.
  std::shared_ptr<RecvList> list() const;
  // Whether a receive is shown as running (Cancel in view). GUI thread.
  bool transferShown() const;

  // The receive cancel signal: only ever cancelled; each start of a receive replaces it. Any
  // thread.
  Ctx recvCancel() const { return cancels_->recvCancel(); }
  // Fresh cancel signal (the old one cancelled); the tab shows the receive running. Any thread.
  void transferStartToggle();

  // Handlers of the tab's buttons. GUI thread.
  void downloadClicked();
  void cancelClicked();
  void pasteClicked();
  void clearClicked();
  void scanClicked();
  void removeAllClicked();

 private:
  // What an engine receive starts from once its environment is ready.
  struct Prepared {
    std::string root;
    Options options;
    Ctx engineCtx;
    ClientPtr client;
  };
  // Download's steps, in this order. GUI thread.
  // The code phrase to receive with (one-time codes applied), or none after a refusal, which
  // is shown.
  std::optional<std::string> checkDownload();
  // The mode the relay-address preference selects, and that value.
  std::pair<wormhole::starters::TunnelMode, std::string> chooseMode() const;
  // The receive folder checked, the engine's proxy and DNS switches set from the preferences,
  // and the client made; none after a failure, which is shown.
  std::optional<Prepared> prepareEnvironment(const std::string& secret);
  // The tab locked and the worker and the monitor started in the App's task group.
  void startReceive(Prepared prepared);
  // A tunnel receive for mode (never None) with the code phrase and the relay-address value;
  // an error is shown and logged.
  void startTunnel(wormhole::starters::TunnelMode mode, const std::string& code, const std::string& relayAddress);

  QPointer<RecvTab> tab_;
  std::shared_ptr<RecvSaver> saver_;
  // Receive threads running now, a diagnostic count that the log shows; shared with the threads
  // of each receive, which may end after this controller.
  std::shared_ptr<std::atomic<int>> threads_ = std::make_shared<std::atomic<int>>(0);
  const std::shared_ptr<RecvCancels> cancels_ = std::make_shared<RecvCancels>();
};

// The controller of the latest Receive tab build, or none. GUI thread.
RecvController* currentRecvController();

}  // namespace zorv::app
