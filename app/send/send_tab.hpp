// The Send tab: code phrase with its one-time-code row, the send queue and its adders, the WebDAV
// panel row, Send and Cancel and the overall bar. Made anew on every build of the window; its
// widgets are its own, and the send controller and the panel change them through its verbs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "base/error.hpp"
#include "codes/totp.hpp"
#include "send/send_adders.hpp"
#include "send/send_queue.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace zorv::app {

class DavPanel;
class LongProgressWrapper;
class ProgressBar;
class SendController;
struct LabelWrapper;

// One build of the tab: the page the window shows under "Send".
class SendTab : public QWidget {
  Q_OBJECT
 public:
  // An empty page; build() makes its widgets. window: the window the page goes into (toasts,
  // drops). GUI thread.
  explicit SendTab(QWidget* window);
  ~SendTab() override;

  // Makes the widgets, the queue, the panel and the controller and starts listening; throws when
  // the staging folder cannot be read. GUI thread, once.
  void build();

  // The verbs: GUI thread unless said otherwise.

  // The running state's view: Send and the last send's full bar hidden, Cancel shown.
  void showRunning();
  // Cancel pressed: Send back in place of Cancel.
  void showSendButton();
  // A transfer's start: the inputs off, the adders on again while the server is the peer's, the
  // panel's group on when the panel was open at the press; the one-time bar hidden.
  void lockInputs(bool remote, bool panelShown);
  // After a transfer: Send and the inputs back, Cancel hidden, the panel closed unless the user opened it,
  // the overall bar shown only when keepFullBar.
  void showIdle(bool keepFullBar);
  // While this instance is the receiving end of a tunnel the inputs, the bar and Cancel are off
  // but the panel's controls and the eye; remote false turns them all on again.
  void showRemote(bool remote);
  void setStatus(const QString& text);
  // Shows a text in the status label and as a toast.
  void notice(const QString& text);
  void toast(const QString& text);
  // Brings this tab to the front (posted: any thread).
  void selectSendTab();

  // The code phrase as typed; the check of validateCode; whether its one-time form is on.
  std::string codePhrase() const;
  std::optional<Error> checkCodePhrase() const;
  bool oneTimeCodeOn() const;
  void setOneTimeLabel(const QString& text);
  // Puts a code phrase in the entry; false (and nothing changed) while a send holds the entry.
  bool offerCodePhrase(const QString& code);
  // A send prepares or runs: the code entry is held.
  bool inputsLocked() const;
  // Cancel in view: a transfer runs.
  bool transferShown() const;
  bool sendEnabled() const;
  bool sendVisible() const;

  // The progress of a send: wrappers of the status label and the overall bar that any thread may
  // set. Any thread: they only read what build() fixed.
  LabelWrapper statusProgress() const;
  std::shared_ptr<LongProgressWrapper> overallProgress() const;

  const std::shared_ptr<SendQueue>& queue() const { return queue_; }
  const SendAdders& adders() const { return adders_; }
  DavPanel* davPanel() const { return panel_; }
  SendController* controller() const { return controller_; }
  bool panelShown() const;
  QWidget* hostWindow() const { return window_; }

  // For the panel: the eye's icon, the scroll that shows the queue or the panel's tree, and the
  // queue's box.
  void setEyeOpen(bool open);
  QScrollArea* queueScroll() const;
  QWidget* queueBox() const { return queueBox_; }

 signals:
  void sendPressed();
  void cancelPressed();

 private:
  void buildWidgets();
  void layOut();
  void wire();

  // Handlers of the tab's own buttons.
  void randomCodeClicked();
  void copyClicked();
  void removeClicked();
  void forwardClicked();

  QPointer<QWidget> window_;
  QLabel* status_ = nullptr;
  QPushButton *paste_ = nullptr, *addFile_ = nullptr, *addFolder_ = nullptr;
  QPushButton *randomCode_ = nullptr, *copyCode_ = nullptr;
  QLineEdit* code_ = nullptr;
  QCheckBox* totpCheck_ = nullptr;
  QLabel* totpLabel_ = nullptr;
  ProgressBar* totpBar_ = nullptr;
  QPushButton *remove_ = nullptr, *eye_ = nullptr, *forward_ = nullptr;
  DavPanel* panel_ = nullptr;
  QPushButton *send_ = nullptr, *cancel_ = nullptr;
  ProgressBar* overall_ = nullptr;
  QWidget* queueBox_ = nullptr;
  SendController* controller_ = nullptr;

  // The groups that a transfer's start and end and the tunnel's receiving end switch.
  std::vector<QWidget*> sendInputs_, adderButtons_, davGroup_;

  std::shared_ptr<SendQueue> queue_;
  SendAdders adders_;
  std::shared_ptr<std::string> savedCodePhrase_;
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
