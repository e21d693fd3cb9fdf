/*
 * Builds the receive page in a fixed sequence: the list and overall bar first, then the other
 * widgets, the layout and the signal wiring. Button clicks leave as signals; the handler answers
 * through the methods that show, lock and report, which touch widgets directly and so belong to
 * the GUI thread. Work that may start on another thread is posted there with a QPointer to the
 * page, so a page destroyed in the meantime is skipped.
 */
#include "receive/recv_tab.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/app_state.hpp"
#include "base/log.hpp"
#include "core/do_monitor.hpp"
#include "look/i18n.hpp"
#include "prefs/prefs.hpp"
#include "core/shell.hpp"
#include "core/shell_env.hpp"
#include "widgets/progress.hpp"
#include "widgets/status_label.hpp"
#include "widgets/tab_layout.hpp"
#include "widgets/toast.hpp"
#include "codes/totp_row.hpp"
#include "widgets/widget_state.hpp"

namespace zorv::app {

// The saved code phrase is a shared string because setupTOTP is handed the same pointer;
// restoreSavedCodePhrase reads whatever it holds by then. It starts as the phrase from the
// environment, which may be empty.
RecvTab::RecvTab(QWidget* window, const std::string& root)
    : mainWindow_(window), savedCodePhrase_(std::make_shared<std::string>(shellEnv().envSecret)) {
  setObjectName("recvTab");
  // A fault in the rest of the build is logged; the tab shows what was made.
  try {
    // The order matters: RecvList::create needs listBox_, allShow needs the cancel_ that
    // buildWidgets makes, and layOut and wire use pointers filled before them. An exception leaves
    // the later members null, which cancelShown allows for.
    listBox_ = new QWidget;
    listBox_->setObjectName("recvList");
    overall_ = new ProgressBar;
    overall_->setObjectName("recvOverallBar");
    overall_->setMax(1);
    list_ = RecvList::create(listBox_, root, prefs().get(pref::deleteFile));
    buildWidgets();
    allShow(false, {overall_, cancel_});
    layOut();
    wire();
  } catch (const std::exception& e) {
    LOG_ERROR("{}", e.what());
  }
}

void RecvTab::buildWidgets() {
  // Two lines, whatever the status: the buttons below stay where they are while it changes, and a
  // long status wraps (and ends with an ellipsis) instead of widening the window.
  status_ = new StatusLabel(lpq("Wait for them before pressing Download"), 2);
  status_->setObjectName("recvStatus");
  scan_ = tabIconButton("viewFullScreen", "scanButton");
  pasteLink_ = tabIconButton("contentPaste", "pasteLinkButton");
  clear_ = tabIconButton("contentClear", "clearButton");
  code_ = new QLineEdit;
  code_->setObjectName("recvCode");
  bindString(code_, pref::secret);
  // Comes after bindString so that a phrase from the environment replaces what the binding put
  // into the entry; without one the entry stays as bound.
  if (!shellEnv().envSecret.empty()) app::setCodePhrase(code_, QString::fromStdString(shellEnv().envSecret));
  totpCheck_ = new QCheckBox;
  totpCheck_->setObjectName("recvTotpCheck");
  totpLabel_ = new QLabel(kTotpIdleLabel);
  totpLabel_->setObjectName("recvTotpLabel");
  totpBar_ = setupTOTP(code_, totpCheck_, totpLabel_, savedCodePhrase_, pref::totpRecv);
  removeAll_ = tabIconButton("contentRemove", "removeAllButton");
  saveAll_ = tabIconButton("folderOpen", "saveAllButton");
  saveAllDownloads_ = tabIconButton("folder", "saveAllDownloadsButton");
  download_ = tabIconButton("download", "downloadButton", lpq("Download"));
  cancel_ = tabIconButton("cancel", "recvCancelButton", lpq("Cancel"));
  // scan_ and cancel_ are left out, so lockInputs never disables them. folderButtons_ has to stay
  // a subset of inputs_, because lockInputs only ever enables it and leaves the disabling to the
  // pass over inputs_.
  inputs_ = {code_, pasteLink_, clear_, totpCheck_, removeAll_, download_, saveAll_, saveAllDownloads_};
  folderButtons_ = {removeAll_, saveAll_, saveAllDownloads_};
}

void RecvTab::layOut() {
  auto* top = new QVBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->addWidget(status_);

  top->addWidget(tabCodeRow({scan_, pasteLink_, clear_}, code_));

  auto* totpRow = new QWidget;
  auto* totpBox = new QHBoxLayout(totpRow);
  totpBox->setContentsMargins(0, 0, 0, 0);
  totpBox->addWidget(totpCheck_);
  totpBox->addWidget(totpLabel_);
  totpBox->addWidget(totpBar_);
  totpBox->addStretch(1);
  totpBox->addWidget(removeAll_);
  totpBox->addWidget(saveAll_);
  totpBox->addWidget(saveAllDownloads_);
  top->addWidget(totpRow);

  top->addWidget(download_);
  top->addWidget(overall_);
  top->addWidget(cancel_);

  tabColumn(this, top, listBox_, "recvListScroll");
}

// Each click is connected straight to a signal of the page, which drops the button's checked
// argument.
void RecvTab::wire() {
  connect(download_, &QPushButton::clicked, this, &RecvTab::downloadPressed);
  connect(cancel_, &QPushButton::clicked, this, &RecvTab::cancelPressed);
  connect(pasteLink_, &QPushButton::clicked, this, &RecvTab::pastePressed);
  connect(clear_, &QPushButton::clicked, this, &RecvTab::clearPressed);
  connect(scan_, &QPushButton::clicked, this, &RecvTab::scanPressed);
  connect(removeAll_, &QPushButton::clicked, this, &RecvTab::removeAllPressed);
  connect(saveAll_, &QPushButton::clicked, this, &RecvTab::saveAllPressed);
  connect(saveAllDownloads_, &QPushButton::clicked, this, &RecvTab::saveAllDownloadsPressed);
}

void RecvTab::showRunning() {
  download_->hide();
  overall_->hide();  // the last receive's full bar; this one shows its own with the file list
  cancel_->show();
}

void RecvTab::showStopped() {
  cancel_->hide();
  download_->show();
}

void RecvTab::showIdle(bool keepBar) {
  showStopped();
  // This can also bring the bar back: with keepBar it becomes visible even if showRunning hid it.
  overall_->setVisible(keepBar);
}

// isHidden reads the button's own flag, so the answer holds while another tab is selected;
// isVisible would be false then.
bool RecvTab::cancelShown() const { return cancel_ && !cancel_->isHidden(); }

void RecvTab::lockInputs(bool locked, bool folderButtonsFree) {
  allEnabled(!locked, inputs_);
  // Runs after the general lock to undo part of it: of the eight inputs disabled above, three
  // become usable again and five stay locked. When unlocking, folderButtonsFree has no effect.
  if (locked && folderButtonsFree) allEnabled(true, folderButtons_);
  if (totpCheck_->isChecked()) totpBar_->setVisible(!locked);
}

void RecvTab::setStatus(const QString& text) { status_->setText(text); }

void RecvTab::clearStatus() { status_->clear(); }

void RecvTab::notice(const QString& text) {
  status_->setText(text);
  toast(text);
}

void RecvTab::toast(const QString& text) {
  if (mainWindow_) showToast(mainWindow_, text);
}

std::shared_ptr<LongProgressWrapper> RecvTab::overallProgress() { return NewLongProgressWrapper(overall_); }

LabelWrapper RecvTab::statusReporter(std::shared_ptr<std::atomic<bool>> settled) {
  return LabelWrapper{status_, {}, std::move(settled)};
}

QString RecvTab::codePhrase() const { return code_->text(); }

// The app:: qualifier is needed because inside the class the plain name finds this member and
// hides the free function.
void RecvTab::setCodePhrase(const QString& text) { app::setCodePhrase(code_, text); }

std::optional<Error> RecvTab::validateCode() { return app::validateCode(code_); }

void RecvTab::restoreSavedCodePhrase() { setCodePhrase(QString::fromStdString(*savedCodePhrase_)); }

bool RecvTab::totpOn() const { return totpCheck_->isChecked(); }

void RecvTab::showTotp(const QString& code) { totpLabel_->setText(code); }

void RecvTab::selectRecvTab() {
  QPointer<RecvTab> self(this);
  runOnMain([self] {
    QTabWidget* tabs = appTabs();
    // By the time this runs the page may be gone, the window may have no tabs, or the page may not
    // be among them; each case ends quietly.
    if (!self || !tabs || tabs->currentIndex() < 0) return;
    int index = tabs->indexOf(self);
    if (index < 0) return;
    if (tabs->currentIndex() != index) {
      tabs->setCurrentIndex(index);
      return;
    }
    // Setting the index that is already current changes nothing, so a selected tab is repainted
    // through Bounce instead.
    Bounce(doMonitor(), [self] {
      if (self) self->update();
    });
  });
}

// The pointer is tested on the GUI thread, where widgets are destroyed, so the page cannot vanish
// between the test and the call.
void postStatus(QPointer<RecvTab> tab, const QString& text) {
  runOnMain([tab, text] {
    if (tab) tab->setStatus(text);
  });
}

void postToast(QPointer<RecvTab> tab, const QString& text) {
  runOnMain([tab, text] {
    if (tab) tab->toast(text);
  });
}

}  // namespace zorv::app
