#include "send/dav_panel.hpp"

#include <filesystem>

#include <QCheckBox>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "base/log.hpp"
#include "send/dav_panel_state.hpp"
#include "webdav/dav_tunnel_scheme.hpp"
#include "core/do_monitor.hpp"
#include "look/i18n.hpp"
#include "core/platform.hpp"
#include "prefs/prefs.hpp"
#include "widgets/progress.hpp"
#include "codes/qr_panel.hpp"
#include "prefs/select_widget.hpp"
#include "send/send_tab.hpp"
#include "files/staging.hpp"
#include "files/storage.hpp"
#include "look/theme.hpp"
#include "widgets/toast.hpp"
#include "webdav/web_services.hpp"
#include "widgets/widget_state.hpp"

namespace zorv::app {
namespace {

bool loopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

TaskGroup& davPanelTasks() { return zorvApp().tasks(); }

web::SerialExecutor& davServerOps() {
  static web::SerialExecutor* ops = [] {
    auto* o = new web::SerialExecutor;
    addCleanupFunc([o] { o->Drain(); });
    return o;
  }();
  return *ops;
}

DavPanel::DavPanel(SendTab& tab) : QObject(&tab), tab_(&tab), shared_(std::make_shared<Shared>()) {
  setObjectName("davPanelHandlers");
  shared_->panel = this;
  shared_->host = tab.davHost->Selected;
}

DavPanel::~DavPanel() {
  std::lock_guard g(shared_->mu);
  shared_->panel = nullptr;
}

QPointer<DavPanel> davPanelOfShared(DavPanel::Shared& shared) {
  std::lock_guard g(shared.mu);
  return shared.panel;
}

DavPanel* davPanelOf(SendTab* tab) { return tab ? tab->findChild<DavPanel*>("davPanelHandlers") : nullptr; }

DavPanel* DavPanel::install(SendTab& t) {
  auto* p = new DavPanel(t);
  QPointer<DavPanel> self(p);
  // The warning sits beside the link: a server on a non-loopback address has no login.
  p->openWarning_ = new QLabel(lpq("⚠ open to the network"));
  p->openWarning_->setObjectName("davOpenWarning");
  p->openWarning_->setToolTip(lpq("No password: anyone who reaches this address can read, change and delete the shared files."));
  p->openWarning_->hide();
  if (auto* box = qobject_cast<QHBoxLayout*>(t.davPanel->layout())) box->insertWidget(box->indexOf(t.davLink), p->openWarning_);
  t.davLink->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  t.davLink->setOpenExternalLinks(false);
  t.davLink->hide();

  QObject::connect(t.eye, &QPushButton::clicked, p, [p] { p->toggle(); });
  QObject::connect(t.davTLS, &QCheckBox::toggled, p, [p](bool) { p->apply(); });
  t.davHost->OnChanged = [self](const std::string& value) {
    if (!self) return;
    {
      std::lock_guard g(self->shared_->mu);
      if (value == self->shared_->host) return;
      self->shared_->host = value;
    }
    (void)prefs().set(pref::webdavHost, value);
    self->apply();
  };
  QObject::connect(t.davPort, &QLineEdit::returnPressed, p, [p] {
    reportUnstored(p->tab_->davPort, prefs().set(pref::webdavPort, p->tab_->davPort->text().toStdString()));
    p->apply();
  });
  QObject::connect(t.davLink, &QLabel::linkActivated, p, [p](const QString&) { p->linkTapped(); });

  t.panelHide = [self] { if (self) self->hide(); };
  t.panelShow = [self] { if (self && !self->shown()) self->toggle(); };
  t.panelApply = [self] { if (self) self->apply(); };
  t.queue->refreshSendView = [self] { if (self) self->refreshSendView(false); };
  // Called on the server's threads: only the shared state is touched there.
  setRefreshSendView([shared = p->shared_] { refreshSendViewOf(shared, true); });
  davServer().SetProxyStateChangeCallback([self](bool remote) {
    // Called with the server lock held: nothing here may call back into the server.
    QMetaObject::invokeMethod(qApp, [self, remote] { if (self) self->proxyStateChanged(remote); }, Qt::QueuedConnection);
  });
  return p;
}

bool DavPanel::shown() const { return tab_ && tab_->panelShown(); }

std::string DavPanel::linkURL() const {
  std::lock_guard g(shared_->mu);
  return shared_->link;
}

void DavPanel::setLink(const std::string& text, const std::string& url) {
  {
    std::lock_guard g(shared_->mu);
    shared_->link = url;
  }
  tab_->davLink->setText(QString("<a href=\"%1\">%2</a>")
                             .arg(QString::fromStdString(url).toHtmlEscaped(), QString::fromStdString(text).toHtmlEscaped()));
  tab_->davLink->setToolTip(QString::fromStdString(url));
}

void DavPanel::toggle() {
  if (!tab_) return;
  if (shown()) return hide();
  tab_->eye->setIcon(themeIcon("visibilityOff"));
  tab_->setPanelShown(true);
  apply();
  tab_->davPanel->show();
  refreshSendView(false);
}

void DavPanel::hide() {
  if (!tab_) return;
  tab_->eye->setIcon(themeIcon("visibility"));
  tab_->setPanelShown(false);
  bool remote = davServer().IsRemote();
  // A running send or tunnel keeps the panel on screen.
  if ((remote && tab_->send->isEnabled()) || (!remote && tab_->send->isVisible())) tab_->davPanel->hide();
  openWarning_->hide();
  putQueueBack();
  QPointer<QWidget> page = tab_->page;
  Bounce(doMonitor(), [page] { if (page) page->update(); });
  davServerOps().Post([] {
    if (auto r = davServer().Stop(); !r) LOG_ERROR("WebDAV stop: {}", r.error());
  });
}

std::string DavPanel::currentHost() const {
  std::lock_guard g(shared_->mu);
  return shared_->host;
}

DefWeb DavPanel::ownWeb() const {
  return defWeb("dav", tab_->davTLS->isChecked(), currentHost(), tab_->davPort->text().trimmed().toStdString(), "");
}

void DavPanel::relink(const DefWeb& own) {
  // A tunnel's receiving end lends the own address to the peer's server, which answers there in
  // its own scheme.
  bool tls = tab_->davTLS->isChecked();
  if (auto peer = tunnelServesTLS(); peer && davServer().IsRemote()) tls = *peer;
  setLink(own.hostPort, std::string(tls ? "davs" : "dav") + "://" + own.hostPort);
}

void DavPanel::apply() {
  if (!tab_) return;
  std::string host = currentHost();
  bool tls = tab_->davTLS->isChecked();
  DefWeb web = ownWeb();
  relink(web);
  tab_->davLink->show();
  openWarning_->hide();
  davServerOps().Post([addr = web.listen] { davServer().UpdateForwardingAddr(addr); });
  if (!shown()) return;
  if (davServer().IsRemote()) {
    davPanelTasks().Spawn([shared = shared_] { davSwitchTree(shared); });
    return;
  }
  std::vector<std::string> certAddrs = tab_->davHost->Options;
  davServerOps().Post([addr = web.listen, tls, certAddrs, host, shared = shared_] {
    (void)davServer().Start(addr, stagingDir(), tls, certAddrs);
    // The server has bound (or failed to) once Start returns: no need to wait and look later.
    bool active = davServer().IsActive();
    if (active) davPanelTasks().Spawn([shared] { davSwitchTree(shared); });
    QPointer<DavPanel> p = davPanelOfShared(*shared);
    runOnMain([p, active, host] { if (p) p->checkStarted(active, host); });
  });
}

void DavPanel::checkStarted(bool active, const std::string& host) {
  if (!tab_ || !shown()) return;
  if (!active) {
    tab_->davLink->hide();
    QPointer<QWidget> page = tab_->page;
    Bounce(doMonitor(), [page] { if (page) page->update(); });
    return;
  }
  openWarning_->setVisible(!loopbackHost(host));
}

void DavPanel::linkTapped() {
  if (!tab_) return;
  std::string link = linkURL();
  QGuiApplication::clipboard()->setText(QString::fromStdString(link));
  if (tab_->window) showToast(tab_->window, QString::fromStdString(link));
  if (!asMobile() && !davServer().IsTCPForwardingActive() && tab_->davHost->Selected == "127.0.0.1") {
    std::string served = stagingDir();
    bool wsl = !envValue("WSL_DISTRO_NAME").empty();
    bool forward = std::filesystem::path(served).filename() == "recv";
    Result<> r = (CanCreateSymlinks() && !wsl) || forward
                     ? OpenURL(QUrl::fromLocalFile(QString::fromStdString(served)).toString().toStdString())
                     : OpenDAV(markLocalPeer(link));
    if (r) return;
    LOG_ERROR("OpenURL: {}", r.error());
  }
  if (QR* qr = qrPanel()) qr->Show();
}

void DavPanel::refreshSendView(bool reload) { refreshSendViewOf(shared_, reload); }

void DavPanel::refreshSendViewOf(const std::shared_ptr<Shared>& shared, bool reload) {
  QPointer<DavPanel> self = davPanelOfShared(*shared);
  Bounce(doMonitor(), [self, shared, reload] {
    if (!self || !self->tab_) return;
    if (!self->shown()) {
      if (reload && self->tab_->queue) self->tab_->queue->reloadQueue();
      if (self->tab_->queueBox) self->tab_->queueBox->update();
      web::broadcastRefresh();
      return;
    }
    davPanelTasks().Spawn([shared] {
      davSwitchTree(shared);
      web::broadcastRefresh();
    });
  });
}

void DavPanel::proxyStateChanged(bool remote) {
  if (!tab_) return;
  std::vector<QWidget*> inputs = tab_->sendInputs;
  inputs.push_back(tab_->overall);
  inputs.push_back(tab_->cancel);
  allEnabled(!remote, inputs);
  relink(ownWeb());
  if (remote) {
    davPanelTasks().Spawn([shared = shared_] { davSwitchTree(shared); });
    allEnabled(true, {tab_->davTLS, tab_->davHost, tab_->davPort, tab_->eye});
    tab_->selectSendTab();
    return;
  }
  stopListeners();
  if (!shown() && tab_->davPanel->isVisible()) tab_->davPanel->hide();
}

}  // namespace zorv::app
