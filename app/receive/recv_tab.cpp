#include "receive/recv_tab.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/app_state.hpp"
#include "base/log.hpp"
#include "core/do_monitor.hpp"
#include "widgets/file_row.hpp"
#include "look/i18n.hpp"
#include "prefs/prefs.hpp"
#include "codes/qr_panel.hpp"
#include "relay/relay_profiles.hpp"
#include "send/send_queue.hpp"
#include "codes/share_link.hpp"
#include "core/shell.hpp"
#include "core/shell_env.hpp"
#include "files/staging.hpp"
#include "files/storage.hpp"
#include "files/symlink.hpp"
#include "widgets/status_label.hpp"
#include "widgets/tab_layout.hpp"
#include "core/tabs.hpp"
#include "look/theme.hpp"
#include "widgets/toast.hpp"
#include "codes/totp_row.hpp"
#include "widgets/widget_state.hpp"

namespace zorv::app {
namespace {

QPointer<RecvTab> latest;


void buildWidgets(RecvTab& t) {
  // Two lines, whatever the status: the buttons below stay where they are while it changes, and a
  // long status wraps (and ends with an ellipsis) instead of widening the window.
  t.status = new StatusLabel(lpq("Wait for them before pressing Download"), 2);
  t.status->setObjectName("recvStatus");
  t.scan = tabIconButton("viewFullScreen", "scanButton");
  t.pasteLink = tabIconButton("contentPaste", "pasteLinkButton");
  t.clear = tabIconButton("contentClear", "clearButton");
  t.code = new QLineEdit;
  t.code->setObjectName("recvCode");
  bindString(t.code, pref::secret);
  if (!shellEnv().envSecret.empty()) setCodePhrase(t.code, QString::fromStdString(shellEnv().envSecret));
  t.totpCheck = new QCheckBox;
  t.totpCheck->setObjectName("recvTotpCheck");
  t.totpLabel = new QLabel(kTotpIdleLabel);
  t.totpLabel->setObjectName("recvTotpLabel");
  t.totpBar = setupTOTP(t.code, t.totpCheck, t.totpLabel, t.savedCodePhrase, pref::totpRecv, t.now);
  t.removeAll = tabIconButton("contentRemove", "removeAllButton");
  t.saveAll = tabIconButton("folderOpen", "saveAllButton");
  t.saveAllDownloads = tabIconButton("folder", "saveAllDownloadsButton");
  t.download = tabIconButton("download", "downloadButton", lpq("Download"));
  t.cancel = tabIconButton("cancel", "recvCancelButton", lpq("Cancel"));
  t.inputs = {t.code, t.pasteLink, t.clear, t.totpCheck, t.removeAll, t.download, t.saveAll, t.saveAllDownloads};
  t.folderButtons = {t.removeAll, t.saveAll, t.saveAllDownloads};
}

void layOut(RecvTab& t) {
  auto* top = new QVBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->addWidget(t.status);

  top->addWidget(tabCodeRow({t.scan, t.pasteLink, t.clear}, t.code));

  auto* totpRow = new QWidget;
  auto* totpBox = new QHBoxLayout(totpRow);
  totpBox->setContentsMargins(0, 0, 0, 0);
  totpBox->addWidget(t.totpCheck);
  totpBox->addWidget(t.totpLabel);
  totpBox->addWidget(t.totpBar);
  totpBox->addStretch(1);
  totpBox->addWidget(t.removeAll);
  totpBox->addWidget(t.saveAll);
  totpBox->addWidget(t.saveAllDownloads);
  top->addWidget(totpRow);

  top->addWidget(t.download);
  top->addWidget(t.overall);
  top->addWidget(t.cancel);

  tabColumn(t.page, top, t.listBox, "recvListScroll");
}

void wire(RecvTab& t) {
  RecvTab* self = &t;
  QObject::connect(t.download, &QPushButton::clicked, self, [self] { self->downloadClicked(); });
  QObject::connect(t.cancel, &QPushButton::clicked, self, [self] { self->cancelClicked(); });
  QObject::connect(t.pasteLink, &QPushButton::clicked, self, [self] { self->pasteClicked(); });
  QObject::connect(t.clear, &QPushButton::clicked, self, [self] { self->clearClicked(); });
  QObject::connect(t.scan, &QPushButton::clicked, self, [self] { self->scanClicked(); });
  QObject::connect(t.removeAll, &QPushButton::clicked, self, [self] { self->removeAllClicked(); });
  QObject::connect(t.saveAll, &QPushButton::clicked, self, [self] { self->saver->saveAll(); });
  QObject::connect(t.saveAllDownloads, &QPushButton::clicked, self, [self] { self->saver->saveAllToDownloads(); });
}

}  // namespace

RecvTab::RecvTab(QWidget* p)
    : QObject(p), page(p), savedCodePhrase(std::make_shared<std::string>(shellEnv().envSecret)),
      recvCancel_(Context::WithCancel(Context::Background())) {
  setObjectName("recvTabState");
}

Ctx RecvTab::recvCancel() const {
  std::lock_guard lock(mu_);
  return recvCancel_;
}

void RecvTab::setTunnelCancel(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  tunnelCancel_ = std::move(fn);
}

void RecvTab::notice(const QString& text) {
  status->setText(text);
  if (window) showToast(window, text);
}

void RecvTab::postStatus(const QString& text) {
  QPointer<QLabel> l = status;
  runOnMain([l, text] {
    if (l) l->setText(text);
  });
}

void RecvTab::postNotice(const QString& text) {
  QPointer<RecvTab> self(this);
  runOnMain([self, text] {
    if (self) self->notice(text);
  });
}

void RecvTab::transferStartToggle() {
  {
    std::lock_guard lock(mu_);
    if (!recvCancel_->Done()) recvCancel_->Cancel();
    recvCancel_ = Context::WithCancel(Context::Background());
  }
  QPointer<RecvTab> self(this);
  runOnMain([self] {
    if (!self) return;
    self->download->hide();
    self->overall->hide();  // the last receive's full bar; this one shows its own with the file list
    self->cancel->show();
  });
}

void RecvTab::cancelClicked() {
  std::function<void()> tunnel;
  Ctx signal;
  {
    std::lock_guard lock(mu_);
    tunnel = tunnelCancel_;
    signal = recvCancel_;
  }
  if (tunnel) tunnel();
  cancel->hide();
  download->show();
  if (!signal->Done()) signal->Cancel();
}

void RecvTab::selectRecvTab() {
  QPointer<RecvTab> self(this);
  runOnMain([self] {
    QTabWidget* tabs = appTabs();
    if (!self || !tabs || !self->page || tabs->currentIndex() < 0) return;
    int index = tabs->indexOf(self->page);
    if (index < 0) return;
    if (tabs->currentIndex() != index) {
      tabs->setCurrentIndex(index);
      return;
    }
    Bounce(doMonitor(), [self] {
      if (self && self->page) self->page->update();
    });
  });
}

void RecvTab::pasteClicked() {
  std::string text = QGuiApplication::clipboard()->text().toStdString();
  std::string message;
  if (auto lines = fromURI(text)) {
    const auto& l = *lines;
    setCodePhrase(code, QString::fromStdString(l[0]));
    (void)prefs().set(pref::newRelay, l[1]);
    (void)prefs().set(pref::relayAddress, l[2]);
    (void)prefs().set(pref::relay6, l[3]);
    (void)prefs().set(pref::relayPorts, l[4]);
    addCurrentRelay(qApp);
    message = fmt::format("{}: {}", lp("Relay"), l[1]);
  } else {
    if (auto dav = isDAV(text)) {
      auto opened = OpenURL(dav->httpText);
      if (opened) return;
      LOG_ERROR("{}", opened.error());
    }
    setCodePhrase(code, QString::fromStdString(text));
    message = text;
  }
  if (window) showToast(window, QString::fromStdString(message));
}

void RecvTab::clearClicked() {
  QGuiApplication::clipboard()->setText(QString());
  QPointer<QLineEdit> entry(code);
  auto saved = savedCodePhrase;
  runOnMain([entry, saved] {
    if (entry) setCodePhrase(entry, QString::fromStdString(*saved));
  });
}

void RecvTab::scanClicked() {
  if (asMobile() && prefs().get(pref::scanner) == "Built-in camera") return;
  if (QR* panel = qrPanel()) panel->scanner();
}

void RecvTab::removeAllClicked() {
  if (list->rows().empty()) {
    setCodePhrase(code, QString::fromStdString(*savedCodePhrase));
    return;
  }
  list->clearRecvList(true);
}

RecvTab* currentRecvTab() { return latest; }

TabItem recvTabItem(QApplication*, QWidget* window) {
  auto* page = new QWidget;
  page->setObjectName("recvTab");
  auto* t = new RecvTab(page);
  t->window = window;
  try {
    t->listBox = new QWidget;
    t->listBox->setObjectName("recvList");
    t->overall = new ProgressBar;
    t->overall->setObjectName("recvOverallBar");
    t->overall->setMax(1);
    std::string root = recvPath();
    t->list = RecvList::create(t->listBox, root, prefs().get(pref::deleteFile));
    buildWidgets(*t);
    allShow(false, {t->overall, t->cancel});
    QPointer<RecvTab> weak(t);
    t->saver = RecvSaver::create(t->list, window,
                                 {[weak](const QString& s) {
                                    if (weak) weak->postStatus(s);
                                  },
                                  [weak](const QString& s) {
                                    if (weak && weak->window) {
                                      QPointer<QWidget> w = weak->window;
                                      runOnMain([w, s] {
                                        if (w) showToast(w, s);
                                      });
                                    }
                                  }});
    std::weak_ptr<RecvSaver> saver = t->saver;
    t->list->setSaveHandler([saver](const std::string& path, Row) {
      if (auto s = saver.lock()) s->saveOne(path);
    });
    if (auto r = makeDirs(root); !r) LOG_ERROR("{}", r.error());
    std::weak_ptr<RecvList> list = t->list;
    tabCallbacks()[kRecvTab] = [list] {
      if (auto l = list.lock()) l->rescanRecv();
    };
    setRecvReady([list] {
      auto l = list.lock();
      return !l || l->allComplete();
    });
    layOut(*t);
    wire(*t);
  } catch (const std::exception& e) {
    LOG_ERROR("{}", e.what());
  }
  latest = t;
  return {lpq("Receive"), themeIcon("download"), page};
}

}  // namespace zorv::app
