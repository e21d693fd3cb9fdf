// The Receive tab: the code phrase with its scan, paste-link and clear buttons, the one-time-code
// row with the three folder buttons, Download and Cancel with the overall bar, and the
// received-files list. Made anew on every build of the window.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>

#include "base/context.hpp"
#include "receive/recv_list.hpp"
#include "receive/recv_save.hpp"
#include "codes/totp.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace zorv::app {

class ProgressBar;

class RecvTab : public QObject {
  Q_OBJECT
 public:
  explicit RecvTab(QWidget* page);

  QPointer<QWidget> page, window;
  QLabel* status = nullptr;
  QPushButton *scan = nullptr, *pasteLink = nullptr, *clear = nullptr;
  QLineEdit* code = nullptr;
  QCheckBox* totpCheck = nullptr;
  QLabel* totpLabel = nullptr;
  ProgressBar* totpBar = nullptr;
  QPushButton *removeAll = nullptr, *saveAll = nullptr, *saveAllDownloads = nullptr;
  QPushButton *download = nullptr, *cancel = nullptr;
  ProgressBar* overall = nullptr;
  QWidget* listBox = nullptr;

  std::vector<QWidget*> inputs, folderButtons;
  std::shared_ptr<std::string> savedCodePhrase;
  std::shared_ptr<RecvList> list;
  std::shared_ptr<RecvSaver> saver;
  WallClock now;  // the one-time codes' clock

  // The receive cancel signal: only ever cancelled; each start of a receive replaces it.
  Ctx recvCancel() const;
  // The cancel function of a running tunnel receive, or none. Any thread.
  void setTunnelCancel(std::function<void()> fn);

  // Status label and toast; GUI thread.
  void notice(const QString& text);
  // The status label alone, posted to the GUI thread. Any thread.
  void postStatus(const QString& text);
  void postNotice(const QString& text);

  // Fresh cancel signal (the old one cancelled), Download hidden and Cancel shown.
  void transferStartToggle();
  // Selects the Receive tab, or refreshes it when it is selected already. Any thread.
  void selectRecvTab();

  // Handlers of the tab's own buttons. GUI thread.
  void downloadClicked();  // the receive driver
  void cancelClicked();
  void pasteClicked();
  void clearClicked();
  void scanClicked();
  void removeAllClicked();

 private:
  mutable std::mutex mu_;
  Ctx recvCancel_;
  std::function<void()> tunnelCancel_;
};

// The build of the latest recvTabItem, or none.
RecvTab* currentRecvTab();

}  // namespace zorv::app
