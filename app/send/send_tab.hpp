// The Send tab: code phrase with its one-time-code row, the send queue and its adders, the WebDAV
// panel row, Send and Cancel and the overall bar. Made anew on every build of the window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "base/context.hpp"
#include "send/send_adders.hpp"
#include "send/send_queue.hpp"
#include "send/send_slots.hpp"
#include "codes/totp.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace zorv::app {

class ProgressBar;
class Select;

// One build of the tab: its widgets, the lists the send driver and the WebDAV panel switch as
// groups, and the state their closures share. Owned by the tab's page.
class SendTab : public QObject {
  Q_OBJECT
 public:
  explicit SendTab(QWidget* page);

  QPointer<QWidget> page, window;
  QLabel* status = nullptr;
  QPushButton *paste = nullptr, *addFile = nullptr, *addFolder = nullptr;
  QPushButton *randomCode = nullptr, *copyCode = nullptr;
  QLineEdit* code = nullptr;
  QCheckBox* totpCheck = nullptr;
  QLabel* totpLabel = nullptr;
  ProgressBar* totpBar = nullptr;
  QPushButton *remove = nullptr, *eye = nullptr, *forward = nullptr;
  QWidget* davPanel = nullptr;
  QCheckBox* davTLS = nullptr;
  Select* davHost = nullptr;
  QLineEdit* davPort = nullptr;
  QLabel* davLink = nullptr;
  QPushButton *send = nullptr, *cancel = nullptr;
  ProgressBar* overall = nullptr;
  QWidget* queueBox = nullptr;

  std::vector<QWidget*> sendInputs, adderButtons, davGroup, remoteGroup;

  std::shared_ptr<SendQueue> queue;
  SendAdders adders;
  std::shared_ptr<std::string> savedCodePhrase;
  // Shared with the threads of a send, which may outlive this build.
  std::shared_ptr<CancelChannelSlot> sendCancel = std::make_shared<CancelChannelSlot>();
  std::shared_ptr<CancelFuncSlot> tunnelCancel = std::make_shared<CancelFuncSlot>();
  // Filled by the WebDAV panel and the send driver; they do nothing until then.
  std::function<void()> panelHide = [] {}, panelShow = [] {}, panelApply = [] {};
  std::function<void()> startSend = [] {}, cancelSend = [] {};

  bool panelShown() const { return panelShown_; }
  void setPanelShown(bool shown) { panelShown_ = shown; }
  // Shows a text in the status label and as a toast.
  void notice(const QString& text);
  void selectSendTab();

  // Handlers of the tab's own buttons. GUI thread.
  void sendClicked();
  void randomCodeClicked();
  void copyClicked();
  void removeClicked();
  void forwardClicked();

 private:
  bool panelShown_ = false;
};

// The build of the latest sendTabItem, or none.
SendTab* currentSendTab();
// The wall clock of the one-time codes (tests replace it before a build).
void setSendTabClock(WallClock now);
// Standard input is queued when it is neither a terminal nor a character device; tests turn it off.
void setSendStdinTask(bool enabled);

// "%+v" of the window reduced to its handle: the native window id, or "" without one.
std::string wHandle(QWidget* window);

}  // namespace zorv::app
