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

#include "core/app_state.hpp"
#include "send/dav_panel.hpp"
#include "base/log.hpp"
#include "core/do_monitor.hpp"
#include "widgets/file_row.hpp"
#include "prefs/host_options.hpp"
#include "look/i18n.hpp"
#include "mobile/intent_loop.hpp"
#include "prefs/prefs.hpp"
#include "codes/qr_panel.hpp"
#include "prefs/select_widget.hpp"
#include "send/send_driver.hpp"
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

std::mutex clockMu;
WallClock& clockSlot() {
  static WallClock now;
  return now;
}
std::atomic<bool> stdinTask{true};
QPointer<SendTab> latest;


QWidget* hbox(std::initializer_list<QWidget*> widgets, std::initializer_list<int> stretchAfter = {}) {
  auto* w = new QWidget;
  auto* box = new QHBoxLayout(w);
  box->setContentsMargins(0, 0, 0, 0);
  int i = 0;
  for (QWidget* x : widgets) {
    box->addWidget(x);
    for (int s : stretchAfter) {
      if (s == i) box->addStretch(1);
    }
    ++i;
  }
  return w;
}

bool stdinIsData() {
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 && !S_ISCHR(st.st_mode);
}

void buildWidgets(SendTab& t) {
  // A long status wraps inside the window instead of widening it.
  t.status = new StatusLabel(lpq("Pick a file to send"));
  t.status->setObjectName("sendStatus");
  t.paste = tabIconButton("contentPaste", "pasteButton");
  t.addFile = tabIconButton("contentAdd", "addFileButton");
  t.addFolder = tabIconButton("folderNew", "addFolderButton");
  t.randomCode = tabIconButton("viewRefresh", "randomCodeButton");
  t.copyCode = tabIconButton("contentCopy", "copyCodeButton");
  t.code = new QLineEdit;
  t.code->setObjectName("sendCode");
  bindString(t.code, pref::secret);
  if (!shellEnv().envSecret.empty()) setCodePhrase(t.code, QString::fromStdString(shellEnv().envSecret));
  t.totpCheck = new QCheckBox;
  t.totpCheck->setObjectName("sendTotpCheck");
  t.totpLabel = new QLabel(kTotpIdleLabel);
  t.totpLabel->setObjectName("sendTotpLabel");
  WallClock now;
  {
    std::lock_guard lock(clockMu);
    now = clockSlot();
  }
  t.totpBar = setupTOTP(t.code, t.totpCheck, t.totpLabel, t.savedCodePhrase, pref::totpSend, now);
  t.remove = tabIconButton("contentRemove", "removeButton");
  t.eye = tabIconButton("visibility", "eyeButton");
  t.forward = tabIconButton(forwardMode().load() ? "mailForward" : "upload", "forwardButton");

  t.davTLS = new QCheckBox("s");
  t.davTLS->setObjectName("davTLS");
  bindBool(t.davTLS, pref::webdavs);
  t.davHost = new Select;
  t.davHost->setObjectName("davHost");
  t.davHost->PlaceHolder = "(Select one)";
  t.davHost->Options = hostSelectOptions("127.0.0.1");
  std::string stored = prefs().get(pref::webdavHost);
  bool known = std::find(t.davHost->Options.begin(), t.davHost->Options.end(), stored) != t.davHost->Options.end();
  t.davHost->Selected = known ? stored : t.davHost->Options.front();
  t.davHost->Refresh();
  t.davPort = new QLineEdit;
  t.davPort->setObjectName("davPort");
  bindString(t.davPort, pref::webdavPort);
  t.davLink = new QLabel;
  t.davLink->setObjectName("davLink");
  t.davLink->setTextFormat(Qt::RichText);

  t.send = tabIconButton("mailSend", "sendButton", lpq("Send"));
  t.cancel = tabIconButton("cancel", "cancelButton", lpq("Cancel"));
  t.overall = new ProgressBar;
  t.overall->setObjectName("overallBar");
  t.overall->setMax(1);
  t.queueBox = new QWidget;
  t.queueBox->setObjectName("sendQueue");

  t.sendInputs = {t.code, t.randomCode, t.totpCheck, t.remove, t.davTLS, t.davHost, t.davPort, t.eye, t.send, t.forward};
  t.adderButtons = {t.paste, t.addFile, t.addFolder};
  t.davGroup = {t.remove, t.davTLS, t.davHost, t.davPort, t.eye, t.paste, t.addFile, t.addFolder, t.forward};
  t.remoteGroup = {t.davTLS, t.davHost, t.davPort, t.eye, t.paste, t.addFile, t.addFolder};
}

void layOut(SendTab& t) {
  auto* top = new QVBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->addWidget(hbox({t.status, t.paste, t.addFile, t.addFolder}, {0}));

  top->addWidget(tabCodeRow({t.randomCode, t.copyCode}, t.code));

  top->addWidget(hbox({t.totpCheck, t.totpLabel, t.totpBar, t.remove, t.eye, t.forward}, {2}));

  t.davPanel = new QWidget;
  t.davPanel->setObjectName("davPanel");
  auto* panel = new QHBoxLayout(t.davPanel);
  panel->setContentsMargins(0, 0, 0, 0);
  panel->addWidget(t.davTLS);
  int tab = t.davHost->fontMetrics().horizontalAdvance(QStringLiteral("\t")) + 8;
  t.davHost->setMinimumWidth(3 * std::max(tab, 40));
  panel->addWidget(t.davHost);
  t.davPort->setMinimumWidth(std::max(tab, 40));
  panel->addWidget(t.davPort, 1);
  panel->addWidget(t.davLink);
  t.davPanel->hide();
  top->addWidget(t.davPanel);

  top->addWidget(t.send);
  top->addWidget(t.cancel);
  top->addWidget(t.overall);

  tabColumn(t.page, top, t.queueBox, "sendQueueScroll");
}

void wire(SendTab& t) {
  SendTab* self = &t;
  QObject::connect(t.send, &QPushButton::clicked, self, [self] { self->sendClicked(); });
  QObject::connect(t.cancel, &QPushButton::clicked, self, [self] { self->cancelSend(); });
  QObject::connect(t.remove, &QPushButton::clicked, self, [self] { self->removeClicked(); });
  QObject::connect(t.forward, &QPushButton::clicked, self, [self] { self->forwardClicked(); });
  QObject::connect(t.randomCode, &QPushButton::clicked, self, [self] { self->randomCodeClicked(); });
  QObject::connect(t.copyCode, &QPushButton::clicked, self, [self] { self->copyClicked(); });
  QObject::connect(t.addFile, &QPushButton::clicked, self, [self] { addFileClicked(self->adders); });
  QObject::connect(t.addFolder, &QPushButton::clicked, self, [self] { addFolderClicked(self->adders); });
  QObject::connect(t.paste, &QPushButton::clicked, self, [self] { pasteClicked(self->adders); });
  DavPanel::install(t);
}

}  // namespace

SendTab::SendTab(QWidget* p) : QObject(p), page(p), savedCodePhrase(std::make_shared<std::string>(shellEnv().envSecret)) {
  setObjectName("sendTabState");
}

void SendTab::notice(const QString& text) {
  status->setText(text);
  if (window) showToast(window, text);
}

void SendTab::selectSendTab() {
  QPointer<SendTab> self(this);
  runOnMain([self] {
    QTabWidget* tabs = appTabs();
    if (!self || !tabs || !self->page) return;
    int index = tabs->indexOf(self->page);
    if (index < 0) return;
    if (tabs->currentIndex() != index) tabs->setCurrentIndex(index);
    Bounce(doMonitor(), [self] {
      if (self && self->page) self->page->update();
    });
  });
}

void SendTab::sendClicked() { startSend(); }

void SendTab::randomCodeClicked() {
  QPointer<QLineEdit> entry(code);
  runOnMain([entry] {
    if (entry) setCodePhrase(entry, QString::fromStdString(utils::GetRandomName()));
  });
}

void SendTab::copyClicked() {
  // The share link: the code phrase with the relay that reaches this sender.
  copyShareLink(copyCode);
  if (QR* panel = qrPanel()) {
    panel->UpdateFromClipboard();
    panel->Show();
  }
}

void SendTab::removeClicked() {
  if (queue->rows().empty()) {
    setCodePhrase(code, QString::fromStdString(*savedCodePhrase));
    return;
  }
  queue->clearQueue(true);
}

void SendTab::forwardClicked() {
  if (!panelShown()) {
    for (auto [ready, text] : {std::pair{queue->allReady(), "not all files ready for send"},
                               std::pair{recvReady(), "not all files ready for recv"}}) {
      if (ready) continue;
      LOG_ERROR("{}", text);
      if (window) showToast(window, text);
      return;
    }
  }
  bool on = !forwardMode().load();
  forwardMode().store(on);
  forward->setIcon(themeIcon(on ? "mailForward" : "upload"));
  if (on) {
    setStagingDir(recvFolder);
  } else {
    setStagingDir(sendFolder);
  }
  if (auto r = makeDirs(stagingDir()); !r) LOG_ERROR("{}", r.error());
  forward->update();
  queue->clearQueue(false);
  queue->reloadQueue();
  if (davServer().IsActive()) {
    panelHide();
    panelShow();
  }
}

SendTab* currentSendTab() { return latest; }

void setSendTabClock(WallClock now) {
  std::lock_guard lock(clockMu);
  clockSlot() = std::move(now);
}

void setSendStdinTask(bool enabled) { stdinTask = enabled; }

std::string wHandle(QWidget* window) {
  if (!window || !window->windowHandle()) return "";
  return std::to_string(window->winId());
}

TabItem sendTabItem(QApplication*, QWidget* window) {
  auto* page = new QWidget;
  page->setObjectName("sendTab");
  auto* t = new SendTab(page);
  t->window = window;
  try {
    buildWidgets(*t);
    allShow(false, {t->overall, t->cancel});
    layOut(*t);
    if (auto r = makeDirs(stagingDir()); !r) LOG_ERROR("{}", r.error());
    // An archive a killed window was still zipping must not be queued as a finished file.
    utils::RemoveStaleZipTemporaries(stagingDir());
    t->queue = SendQueue::create(t->queueBox);
    t->adders = SendAdders{t->queue, window, t->status, t->code, [t = QPointer<SendTab>(t)] {
                             if (t) t->selectSendTab();
                           }};
    std::weak_ptr<SendQueue> weak = t->queue;
    tabCallbacks()[kSendTab] = [weak] {
      if (auto q = weak.lock()) q->reloadQueue();
    };
    t->queue->reloadQueue();
    wire(*t);
    installSendDriver(*t);
    installSendTabEvents(*t);
    if (!shellEnv().noConsole && stdinTask && stdinIsData()) queueStdin(t->adders);
    if (auto paths = takeStartPaths(); !paths.empty()) queuePathsTask(t->adders, std::move(paths));
    // The loop reads whichever build is the latest, so one per application context serves all.
    if (shellEnv().asMobile) startIntentLoop(appCtx());
  } catch (const std::exception& e) {
    LOG_ERROR("{}", e.what());
    delete page;
    return {lpq("Send"), themeIcon("mailSend"), nullptr};
  }
  latest = t;
  return {lpq("Send"), themeIcon("mailSend"), page};
}

}  // namespace zorv::app
