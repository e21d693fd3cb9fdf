// The send controller: what the Send tab's Send and Cancel run. The send driver (send_driver.cpp)
// checks the press and picks the mode, the tunnel (send_tunnel.cpp) serves the web server to the
// peer, and the transfer monitor (send_monitor.cpp) follows an engine send to its end. They
// change the tab only through its verbs, on the GUI thread: their worker threads post there.
#pragma once

#include <memory>

#include <QObject>
#include <QPointer>

#include "send/send_slots.hpp"

namespace zorv::app {

class SendTab;

class SendController : public QObject {
 public:
  // Child of tab, on its Send and Cancel signals. GUI thread.
  explicit SendController(SendTab& tab);

  // The Send and Cancel presses. GUI thread.
  void send();
  void cancel();

  // Shared with the threads of a send, which may outlive this build of the tab.
  const std::shared_ptr<CancelChannelSlot>& sendCancel() const { return sendCancel_; }
  const std::shared_ptr<CancelFuncSlot>& tunnelCancel() const { return tunnelCancel_; }

 private:
  QPointer<SendTab> tab_;
  std::shared_ptr<CancelChannelSlot> sendCancel_ = std::make_shared<CancelChannelSlot>();
  std::shared_ptr<CancelFuncSlot> tunnelCancel_ = std::make_shared<CancelFuncSlot>();
};

}  // namespace zorv::app
