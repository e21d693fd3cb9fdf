// The Receive tab's page: the code phrase with its scan, paste-link and clear buttons, the
// one-time-code row with the three folder buttons, Download and Cancel with the overall bar, and
// the received-files list. It owns these widgets; what a receive does with them goes through the
// verbs below, and its buttons only emit signals (the receive controller acts on them). Made anew
// on every build of the window.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "base/error.hpp"
#include "receive/recv_list.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace zorv::app {

class LongProgressWrapper;
class ProgressBar;
struct LabelWrapper;

class RecvTab : public QWidget {
  Q_OBJECT
 public:
  // Builds the widgets and the received-files list of the receive folder root; window is where
  // toasts show. GUI thread.
  RecvTab(QWidget* window, const std::string& root);

  // The received-files list. Any thread.
  const std::shared_ptr<RecvList>& list() const { return list_; }

  // Running: Download and the last receive's full bar hidden, Cancel shown. GUI thread.
  void showRunning();
  // Cancel hidden and Download shown, the bar left as it is. GUI thread.
  void showStopped();
  // Idle again: as showStopped, the overall bar in view only with keepBar. GUI thread.
  void showIdle(bool keepBar);
  // Whether Cancel is in view (a transfer is shown as running). GUI thread.
  bool cancelShown() const;
  // Locks or unlocks the inputs (the scan button is never locked); with folderButtonsFree the
  // three folder buttons stay usable while locked. The countdown bar of an enabled one-time code
  // goes while locked. GUI thread.
  void lockInputs(bool locked, bool folderButtonsFree = false);

  // The status label. GUI thread.
  void setStatus(const QString& text);
  void clearStatus();
  // The status label and a toast. GUI thread.
  void notice(const QString& text);
  // A toast over the window. GUI thread.
  void toast(const QString& text);
  // The reporters a receive's monitor moves the overall bar and the status with; settled as in
  // LabelWrapper. GUI thread to make, any thread to use.
  std::shared_ptr<LongProgressWrapper> overallProgress();
  LabelWrapper statusReporter(std::shared_ptr<std::atomic<bool>> settled);

  // The code-phrase entry's text. GUI thread.
  QString codePhrase() const;
  // Sets the entry and the preference bound to it. GUI thread.
  void setCodePhrase(const QString& text);
  // The entry's validation: the error to show, or none. GUI thread.
  std::optional<Error> validateCode();
  // Puts back the code phrase saved before the one-time code was last switched off. GUI thread.
  void restoreSavedCodePhrase();
  // Whether the one-time code is on, and shows a code in its label. GUI thread.
  bool totpOn() const;
  void showTotp(const QString& code);

  // Selects the Receive tab, or refreshes it when it is selected already. Any thread.
  void selectRecvTab();

 signals:
  void downloadPressed();
  void cancelPressed();
  void pastePressed();
  void clearPressed();
  void scanPressed();
  void removeAllPressed();
  void saveAllPressed();
  void saveAllDownloadsPressed();

 private:
  void buildWidgets();
  void layOut();
  void wire();

  QPointer<QWidget> mainWindow_;
  QLabel* status_ = nullptr;
  QPushButton *scan_ = nullptr, *pasteLink_ = nullptr, *clear_ = nullptr;
  QLineEdit* code_ = nullptr;
  QCheckBox* totpCheck_ = nullptr;
  QLabel* totpLabel_ = nullptr;
  ProgressBar* totpBar_ = nullptr;
  QPushButton *removeAll_ = nullptr, *saveAll_ = nullptr, *saveAllDownloads_ = nullptr;
  QPushButton *download_ = nullptr, *cancel_ = nullptr;
  ProgressBar* overall_ = nullptr;
  QWidget* listBox_ = nullptr;
  std::vector<QWidget*> inputs_, folderButtons_;
  std::shared_ptr<std::string> savedCodePhrase_;
  std::shared_ptr<RecvList> list_;
};

// setStatus and toast of a tab that may be gone by then, posted to the GUI thread. Any thread.
void postStatus(QPointer<RecvTab> tab, const QString& text);
void postToast(QPointer<RecvTab> tab, const QString& text);

}  // namespace zorv::app
