/*
 * Builds the page a sender works from and switches its widgets as a transfer starts, runs and
 * ends. sendTabItem makes a page, runs build() and records the page as the latest only once that
 * has gone through. The sendtab functions at the end look this record up on each call, and do
 * nothing or answer false, null or an empty string when no build is alive. Inside build() the
 * order counts: widgets, layout, queue, adders, connections, then the controller. Send and Cancel
 * presses leave as signals, while the other buttons act on the queue, the code entry, the panel or
 * the shared forward mode.
 */
#include "send/send_tab.hpp"

#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "send/dav_panel.hpp"
#include "base/log.hpp"
#include "core/do_monitor.hpp"
#include "widgets/file_row.hpp"
#include "widgets/progress.hpp"
#include "look/i18n.hpp"
#include "mobile/intent_loop.hpp"
#include "prefs/prefs.hpp"
#include "codes/qr_panel.hpp"
#include "prefs/select_widget.hpp"
#include "send/send_controller.hpp"
#include "send/send_latest.hpp"
#include "send/send_tab_events.hpp"
#include "codes/share_link.hpp"
#include "core/shell.hpp"
#include "core/shell_env.hpp"
#include "files/staging.hpp"
#include "files/symlink.hpp"
#include "widgets/status_label.hpp"
#include "widgets/tab_layout.hpp"
#include "core/tabs.hpp"
#include "look/theme.hpp"
#include "widgets/toast.hpp"
#include "codes/totp_row.hpp"
#include "utils/code_phrase.hpp"
#include "utils/zip.hpp"
#include "webdav/web_services.hpp"
#include "widgets/widget_state.hpp"

namespace zorv::app {
namespace {

// What the builds of the Send tab share, kept by the App: the latest build (GUI thread), and the
// clock of the one-time code and the standard-input switch that tests set (any thread).
struct SendTabBuilds {
  // Turns null by itself when the page is destroyed, so readers test it instead of being told that
  // a window was rebuilt.
  QPointer<SendTab> latest;
  std::mutex clockMu;  // guards clock
  WallClock clock;
  std::atomic<bool> stdinTask{true};
};
SendTabBuilds& sendTabBuilds() { return zorvApp().part<SendTabBuilds>(); }
QPointer<SendTab>& latestSendTab() { return sendTabBuilds().latest; }


// Lays widgets out in a row without margins. stretchAfter holds zero-based positions: {2} in a row
// of six puts the free space after the third widget, which pushes the last three to the right
// edge.
QWidget* hbox(std::initializer_list<QWidget*> widgets, std::initializer_list<int> stretchAfter = {},
             Qt::Alignment align = {}) {
  auto* w = new QWidget;
  auto* box = new QHBoxLayout(w);
  box->setContentsMargins(0, 0, 0, 0);
  int i = 0;
  for (QWidget* x : widgets) {
    box->addWidget(x, 0, align);
    for (int s : stretchAfter) {
      if (s == i) box->addStretch(1);
    }
    ++i;
  }
  return w;
}

// True for a pipe or a regular file. A terminal and /dev/null are character devices and give
// false, as does a closed descriptor, where fstat fails.
bool stdinIsData() {
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 && !S_ISCHR(st.st_mode);
}

}  // namespace

// The saved phrase is a shared string because setupTOTP gets it too; removeClicked reads it back
// when it restores the entry.
SendTab::SendTab(QWidget* window)
    : window_(window), savedCodePhrase_(std::make_shared<std::string>(shellEnv().envSecret)) {
  setObjectName("sendTab");
}

SendTab::~SendTab() = default;

void SendTab::buildWidgets() {
  // Three lines, whatever the status: the code row, Send, Cancel and the bar below stay where they
  // are while it changes, and a long status wraps (and ends with an ellipsis, whole in its
  // tooltip) instead of widening or lengthening the window. It shares its row with three buttons,
  // so it takes a line more than the Receive status.
  status_ = new StatusLabel(lpq("Pick a file to send"), 3);
  status_->setObjectName("sendStatus");
  paste_ = tabIconButton("contentPaste", "pasteButton");
  addFile_ = tabIconButton("contentAdd", "addFileButton");
  addFolder_ = tabIconButton("folderNew", "addFolderButton");
  randomCode_ = tabIconButton("viewRefresh", "randomCodeButton");
  copyCode_ = tabIconButton("contentCopy", "copyCodeButton");
  code_ = new QLineEdit;
  code_->setObjectName("sendCode");
  bindString(code_, pref::secret);
  // Comes after the binding to the preference, so a secret from the environment has the last word
  // on the entry's text. An empty one leaves the entry alone.
  if (!shellEnv().envSecret.empty()) setCodePhrase(code_, QString::fromStdString(shellEnv().envSecret));
  totpCheck_ = new QCheckBox;
  totpCheck_->setObjectName("sendTotpCheck");
  totpLabel_ = new QLabel(kTotpIdleLabel);
  totpLabel_->setObjectName("sendTotpLabel");
  // The clock is copied under the lock and used outside it, so setupTOTP runs without holding
  // clockMu.
  WallClock now;
  {
    SendTabBuilds& b = sendTabBuilds();
    std::lock_guard lock(b.clockMu);
    now = b.clock;
  }
  totpBar_ = setupTOTP(code_, totpCheck_, totpLabel_, savedCodePhrase_, pref::totpSend, now);
  remove_ = tabIconButton("contentRemove", "removeButton");
  eye_ = tabIconButton("visibility", "eyeButton");
  // The forward mode outlives a build, so a new button has to start with the icon of the current
  // mode. forwardClicked uses the same pair of icons.
  forward_ = tabIconButton(forwardMode().load() ? "mailForward" : "upload", "forwardButton");

  panel_ = new DavPanel(*this);

  send_ = tabIconButton("mailSend", "sendButton", lpq("Send"));
  cancel_ = tabIconButton("cancel", "cancelButton", lpq("Cancel"));
  overall_ = new ProgressBar;
  overall_->setObjectName("overallBar");
  overall_->setMax(1);
  queueBox_ = new QWidget;
  queueBox_->setObjectName("sendQueue");

  // The first three inputs are taken by position, so the panel must exist by now and give at least
  // three.
  std::vector<QWidget*> dav = panel_->inputs();
  // The groups overlap on purpose: remove_, eye_, forward_ and the panel's inputs are in both
  // sendInputs_ and davGroup_. copyCode_ is in none of them, so the link can still be copied
  // during a transfer.
  sendInputs_ = {code_, randomCode_, totpCheck_, remove_, dav[0], dav[1], dav[2], eye_, send_, forward_};
  adderButtons_ = {paste_, addFile_, addFolder_};
  davGroup_ = {remove_, dav[0], dav[1], dav[2], eye_, paste_, addFile_, addFolder_, forward_};
}

void SendTab::layOut() {
  auto* top = new QVBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  // The buttons beside the status's first line, not in the middle of its three.
  top->addWidget(hbox({status_, paste_, addFile_, addFolder_}, {0}, Qt::AlignTop));

  top->addWidget(tabCodeRow({randomCode_, copyCode_}, code_));

  top->addWidget(hbox({totpCheck_, totpLabel_, totpBar_, remove_, eye_, forward_}, {2}));

  top->addWidget(panel_);

  top->addWidget(send_);
  top->addWidget(cancel_);
  top->addWidget(overall_);

  tabColumn(this, top, queueBox_, "sendQueueScroll");
}

// Each connection names the tab or the panel as its context, so it ends with that object and the
// captured pointers are not used after it.
void SendTab::wire() {
  connect(send_, &QPushButton::clicked, this, &SendTab::sendPressed);
  connect(cancel_, &QPushButton::clicked, this, &SendTab::cancelPressed);
  connect(remove_, &QPushButton::clicked, this, [this] { removeClicked(); });
  connect(forward_, &QPushButton::clicked, this, [this] { forwardClicked(); });
  connect(randomCode_, &QPushButton::clicked, this, [this] { randomCodeClicked(); });
  connect(copyCode_, &QPushButton::clicked, this, [this] { copyClicked(); });
  // adders_ is read at the press, not copied here.
  connect(addFile_, &QPushButton::clicked, this, [this] { addFileClicked(adders_); });
  connect(addFolder_, &QPushButton::clicked, this, [this] { addFolderClicked(adders_); });
  connect(paste_, &QPushButton::clicked, this, [this] { pasteClicked(adders_); });
  connect(eye_, &QPushButton::clicked, panel_, [p = panel_] { p->toggle(); });
  panel_->install();
}

void SendTab::build() {
  buildWidgets();
  // Hidden before they enter the layout, so an idle page starts without Cancel and the overall
  // bar.
  allShow(false, {overall_, cancel_});
  layOut();
  // A failure is only logged here and the build goes on.
  if (auto r = makeDirs(stagingDir()); !r) LOG_ERROR("{}", r.error());
  // An archive a killed window was still zipping must not be queued as a finished file.
  utils::RemoveStaleZipTemporaries(stagingDir());
  queue_ = SendQueue::create(queueBox_);
  // The adders can be copied into work that outlasts this page, so their callback holds a guarded
  // pointer and does nothing once the page is gone.
  QPointer<SendTab> self(this);
  adders_ = SendAdders{queue_, window_, status_, code_, [self] {
                         if (self) self->selectSendTab();
                       }};
  // Weak, so that the callback table does not keep the queue of a replaced build alive. The next
  // build overwrites the entry.
  std::weak_ptr<SendQueue> weak = queue_;
  tabCallbacks()[kSendTab] = [weak] {
    if (auto q = weak.lock()) q->reloadQueue();
  };
  queue_->reloadQueue();
  wire();
  controller_ = new SendController(*this);
  installSendTabEvents(*this);
}

void SendTab::showRunning() {
  send_->hide();
  overall_->hide();  // the last send's full bar; this one shows its own once hashed
  cancel_->show();
}

void SendTab::showSendButton() {
  cancel_->hide();
  send_->show();
}

// The order matters because the groups overlap: everything goes off first, then the open panel's
// group comes back on. The code entry, random code, one-time check and Send stay off in either
// case.
void SendTab::lockInputs(bool remote, bool panelShown) {
  allEnabled(false, sendInputs_);
  if (remote) allEnabled(true, adderButtons_);
  if (panelShown) allEnabled(true, davGroup_);
  if (totpCheck_->isChecked()) totpBar_->hide();
}

void SendTab::showIdle(bool keepFullBar) {
  send_->show();
  // Hides a panel that is still in view although the user does not have it open; one the user
  // opened stays.
  if (!panelShown() && !panel_->isHidden()) panel_->hide();
  allShow(false, {cancel_});
  overall_->setVisible(keepFullBar);
  allEnabled(true, sendInputs_);
  if (totpCheck_->isChecked()) totpBar_->show();
}

// With remote true the panel's inputs and the eye are switched off with the rest and then on
// again, so they must come last. With false the first call has already enabled everything.
void SendTab::showRemote(bool remote) {
  std::vector<QWidget*> inputs = sendInputs_;
  inputs.push_back(overall_);
  inputs.push_back(cancel_);
  allEnabled(!remote, inputs);
  if (!remote) return;
  std::vector<QWidget*> own = panel_->inputs();
  own.push_back(eye_);
  allEnabled(true, own);
}

void SendTab::setStatus(const QString& text) { status_->setText(text); }

void SendTab::notice(const QString& text) {
  status_->setText(text);
  toast(text);
}

void SendTab::toast(const QString& text) {
  if (window_) showToast(window_, text);
}

// The page may be deleted before the posted call runs, so it is tested there and again in the
// later redraw. An index below 0 means the page is not among the tabs, and nothing happens.
void SendTab::selectSendTab() {
  QPointer<SendTab> self(this);
  runOnMain([self] {
    QTabWidget* tabs = appTabs();
    if (!self || !tabs) return;
    int index = tabs->indexOf(self);
    if (index < 0) return;
    if (tabs->currentIndex() != index) tabs->setCurrentIndex(index);
    Bounce(doMonitor(), [self] {
      if (self) self->update();
    });
  });
}

std::string SendTab::codePhrase() const { return code_->text().toStdString(); }

std::optional<Error> SendTab::checkCodePhrase() const { return validateCode(code_); }

bool SendTab::oneTimeCodeOn() const { return totpCheck_->isChecked(); }

void SendTab::setOneTimeLabel(const QString& text) { totpLabel_->setText(text); }

bool SendTab::offerCodePhrase(const QString& code) {
  if (isLocked(code_)) return false;
  setCodePhrase(code_, code);
  return true;
}

bool SendTab::inputsLocked() const { return isLocked(code_); }

// isHidden looks at the button's own flag, so this holds while another tab is in front. isVisible,
// as in sendVisible, would be false then.
bool SendTab::transferShown() const { return !cancel_->isHidden(); }

bool SendTab::sendEnabled() const { return send_->isEnabled(); }

bool SendTab::sendVisible() const { return send_->isVisible(); }

LabelWrapper SendTab::statusProgress() const {
  LabelWrapper label;
  label.Label = status_;
  return label;
}

std::shared_ptr<LongProgressWrapper> SendTab::overallProgress() const { return NewLongProgressWrapper(overall_); }

// panel_ is null until buildWidgets has made it.
bool SendTab::panelShown() const { return panel_ && panel_->shown(); }

// The icon shows what the next press does: an open panel gets the crossed-out eye.
void SendTab::setEyeOpen(bool open) { eye_->setIcon(themeIcon(open ? "visibilityOff" : "visibility")); }

// Found by object name, so the name must match the one layOut gives to tabColumn.
QScrollArea* SendTab::queueScroll() const { return findChild<QScrollArea*>("sendQueueScroll"); }

void SendTab::randomCodeClicked() {
  QPointer<QLineEdit> entry(code_);
  runOnMain([entry] {
    if (entry) setCodePhrase(entry, QString::fromStdString(utils::GetRandomName()));
  });
}

void SendTab::copyClicked() {
  // The share link: the code phrase with the relay that reaches this sender.
  copyShareLink(copyCode_);
  // The panel updates from the clipboard, so the copy above has to come first.
  if (QR* panel = qrPanel()) {
    panel->UpdateFromClipboard();
    panel->Show();
  }
}

// One button with two steps: with rows it empties the queue and deletes their staging entries;
// with none it puts the saved code phrase back. Two presses therefore clear both.
void SendTab::removeClicked() {
  if (queue_->rows().empty()) {
    setCodePhrase(code_, QString::fromStdString(*savedCodePhrase_));
    return;
  }
  queue_->clearQueue(true);
}

void SendTab::forwardClicked() {
  if (!panelShown()) {
    // Switching folders while a copy still runs would leave it behind, so with the panel closed
    // both lists must be complete. The first that is not gives the message and ends the press with
    // nothing changed.
    for (auto [ready, text] : {std::pair{queue_->allReady(), "not all files ready for send"},
                               std::pair{recvReady(), "not all files ready for recv"}}) {
      if (ready) continue;
      LOG_ERROR("{}", text);
      toast(text);
      return;
    }
  }
  bool on = !forwardMode().load();
  forwardMode().store(on);
  forward_->setIcon(themeIcon(on ? "mailForward" : "upload"));
  if (on) {
    setStagingDir(recvFolder);
  } else {
    setStagingDir(sendFolder);
  }
  if (auto r = makeDirs(stagingDir()); !r) LOG_ERROR("{}", r.error());
  forward_->update();
  // The staging folder has already changed, so the old rows are only forgotten: true would delete
  // files when the user merely switches modes. The reload then fills the list from the new folder.
  queue_->clearQueue(false);
  queue_->reloadQueue();
  // A running server is closed and opened again through the panel, after the switch, so that it
  // starts with the new folder in place.
  if (davServer().IsActive()) {
    panel_->hidePanel();
    panel_->open();
  }
}

SendTab* currentSendTab() { return latestSendTab(); }

// buildWidgets copies the clock, so a change reaches the next build and not a page that already
// exists.
void setSendTabClock(WallClock now) {
  SendTabBuilds& b = sendTabBuilds();
  std::lock_guard lock(b.clockMu);
  b.clock = std::move(now);
}

void setSendStdinTask(bool enabled) { sendTabBuilds().stdinTask = enabled; }

// The handle is tested first because winId() would otherwise create a native window just to
// answer.
std::string wHandle(QWidget* window) {
  if (!window || !window->windowHandle()) return "";
  return std::to_string(window->winId());
}

TabItem sendTabItem(QApplication*, QWidget* window) {
  auto* t = new SendTab(window);
  try {
    t->build();
    // Standard input and the start paths are queued only after build(), since adders() has no
    // queue before it.
    if (!shellEnv().noConsole && sendTabBuilds().stdinTask && stdinIsData()) queueStdin(t->adders());
    if (auto paths = takeStartPaths(); !paths.empty()) queuePathsTask(t->adders(), std::move(paths));
    // The loop reads whichever build is the latest, so one per application context serves all.
    if (shellEnv().asMobile) startIntentLoop(appCtx());
  } catch (const std::exception& e) {
    LOG_ERROR("{}", e.what());
    // The half-built page takes its child widgets with it. The caller gets a tab item with a null
    // page, and the latest build stays what it was.
    delete t;
    return {lpq("Send"), themeIcon("mailSend"), nullptr};
  }
  latestSendTab() = t;
  return {lpq("Send"), themeIcon("mailSend"), t};
}

namespace sendtab {

bool transferShown() {
  SendTab* t = latestSendTab();
  return t && t->transferShown();
}

// An empty queue is not ready, whatever allReady says of it: there must be at least one row to
// send.
bool queueReady() {
  SendTab* t = latestSendTab();
  return t && t->queue() && !t->queue()->rows().empty() && t->queue()->allReady();
}

bool inputsLocked() {
  SendTab* t = latestSendTab();
  return t && t->inputsLocked();
}

bool offerCodePhrase(const QString& code) {
  SendTab* t = latestSendTab();
  return t && t->offerCodePhrase(code);
}

void setStatus(const QString& text) {
  if (SendTab* t = latestSendTab()) t->setStatus(text);
}

void toast(const QString& text) {
  if (SendTab* t = latestSendTab()) t->toast(text);
}

// The switch itself is posted, but the latest build is looked up right here, so this belongs on
// the GUI thread.
void select() {
  if (SendTab* t = latestSendTab()) t->selectSendTab();
}

QWidget* page() { return latestSendTab().data(); }

std::string panelLink() {
  SendTab* t = latestSendTab();
  return t && t->davPanel() ? t->davPanel()->linkURL() : "";
}

void queueURIs(const std::vector<QUrl>& uris) {
  if (SendTab* t = latestSendTab()) dropURIs(t->adders(), uris);
}

void queueText(const std::string& text) {
  if (SendTab* t = latestSendTab()) queueTextItem(t->adders(), text);
}

}  // namespace sendtab

}  // namespace zorv::app
