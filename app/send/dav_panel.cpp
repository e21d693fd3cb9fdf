/*
 * Connects the WebDAV row's widgets to the built-in server. The constructor builds and fills the
 * controls, and install() connects them afterwards, so filling them does not reach apply(). A
 * change of TLS, host or port ends in apply(), which rebuilds the link and queues the server work;
 * the outcome comes back to the GUI thread in checkStarted(). Link and host live in Shared under
 * its mutex, so that worker threads can do without the widgets. toggle() sets shown_ before
 * apply(), and hidePanel() clears it before the queue returns and the stop is queued.
 */
#include "send/dav_panel.hpp"

#include <algorithm>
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
#include "prefs/host_options.hpp"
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

DavPanel::DavPanel(SendTab& tab) : tab_(&tab), shared_(std::make_shared<Shared>()) {
  setObjectName("davPanel");
  tls_ = new QCheckBox("s");
  tls_->setObjectName("davTLS");
  bindBool(tls_, pref::webdavs);
  host_ = new Select;
  host_->setObjectName("davHost");
  host_->PlaceHolder = "(Select one)";
  host_->Options = hostSelectOptions("127.0.0.1");
  // A stored host that is no longer among the options is replaced by the first one in the widget;
  // the preference keeps its old value here. front() needs the option list to be non-empty.
  std::string stored = prefs().get(pref::webdavHost);
  bool known = std::find(host_->Options.begin(), host_->Options.end(), stored) != host_->Options.end();
  host_->Selected = known ? stored : host_->Options.front();
  host_->Refresh();
  port_ = new QLineEdit;
  port_->setObjectName("davPort");
  bindString(port_, pref::webdavPort);
  link_ = new QLabel;
  link_->setObjectName("davLink");
  link_->setTextFormat(Qt::RichText);

  auto* box = new QHBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(tls_);
  // The width of a tab character plus 8, with a floor of 40. An advance of 20 gives 28, so the
  // port gets 40 and the host 120; an advance of 80 gives 88 and 264.
  int tabWidth = host_->fontMetrics().horizontalAdvance(QStringLiteral("\t")) + 8;
  host_->setMinimumWidth(3 * std::max(tabWidth, 40));
  box->addWidget(host_);
  port_->setMinimumWidth(std::max(tabWidth, 40));
  box->addWidget(port_, 1);
  // The warning sits beside the link: a server on a non-loopback address has no login.
  openWarning_ = new QLabel(lpq("⚠ open to the network"));
  openWarning_->setObjectName("davOpenWarning");
  openWarning_->setToolTip(lpq("No password: anyone who reaches this address can read, change and delete the shared files."));
  openWarning_->hide();
  box->addWidget(openWarning_);
  box->addWidget(link_);
  link_->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  // With external links off the label emits linkActivated instead of opening the URL itself, and
  // install() routes that signal to linkTapped().
  link_->setOpenExternalLinks(false);
  link_->hide();
  hide();

  shared_->panel = this;
  // Matches the select from the start, so OnChanged with the same value returns early.
  shared_->host = host_->Selected;
}

// Cleared under the lock, so davPanelOfShared() gives null from here on, while threads that hold
// Shared can go on using it.
DavPanel::~DavPanel() {
  std::lock_guard g(shared_->mu);
  shared_->panel = nullptr;
}

// Takes mu itself, and std::mutex is not recursive, so the caller must not hold it. The panel may
// vanish after the return, hence the null check where the pointer is used.
QPointer<DavPanel> davPanelOfShared(DavPanel::Shared& shared) {
  std::lock_guard g(shared.mu);
  return shared.panel;
}

void DavPanel::install() {
  QPointer<DavPanel> self(this);
  connect(tls_, &QCheckBox::toggled, this, [this](bool) { apply(); });
  host_->OnChanged = [self](const std::string& value) {
    if (!self) return;
    {
      // The lock ends with this block because apply() takes mu again through currentHost().
      std::lock_guard g(self->shared_->mu);
      if (value == self->shared_->host) return;
      self->shared_->host = value;
    }
    reportUnstored(self->host_, prefs().set(pref::webdavHost, value));
    self->apply();
  };
  connect(port_, &QLineEdit::returnPressed, this, [this] {
    reportUnstored(port_, prefs().set(pref::webdavPort, port_->text().toStdString()));
    apply();
  });
  connect(link_, &QLabel::linkActivated, this, [this](const QString&) { linkTapped(); });

  // The queue's refresh passes false, the server's passes true, since changed files mean that the
  // staging folder has to be read again.
  tab_->queue()->refreshSendView = [self] { if (self) self->refreshSendView(false); };
  // Called on the server's threads: only the shared state is touched there.
  setRefreshSendView([shared = shared_] { refreshSendViewOf(shared, true); });
  davServer().SetProxyStateChangeCallback([self](bool remote) {
    // Called with the server lock held: nothing here may call back into the server.
    postQueued(qApp, [self, remote] { if (self) self->proxyStateChanged(remote); });
  });
}

std::vector<QWidget*> DavPanel::inputs() const { return {tls_, host_, port_}; }

void DavPanel::open() {
  if (!shown()) toggle();
}

std::string DavPanel::linkURL() const {
  std::lock_guard g(shared_->mu);
  return shared_->link;
}

void DavPanel::setLink(const std::string& text, const std::string& url) {
  {
    std::lock_guard g(shared_->mu);
    shared_->link = url;
  }
  // Both values are escaped because the label is rich text. Passing them to one arg() call keeps a
  // percent sequence in the URL from being taken for the second placeholder.
  link_->setText(QString("<a href=\"%1\">%2</a>")
                     .arg(QString::fromStdString(url).toHtmlEscaped(), QString::fromStdString(text).toHtmlEscaped()));
  link_->setToolTip(QString::fromStdString(url));
}

void DavPanel::toggle() {
  if (!tab_) return;
  if (shown()) return hidePanel();
  tab_->setEyeOpen(true);
  // Has to be set before apply(), which otherwise updates the link and returns without starting
  // the server or switching the tree.
  shown_ = true;
  apply();
  show();
  refreshSendView(false);
}

void DavPanel::hidePanel() {
  if (!tab_) return;
  tab_->setEyeOpen(false);
  shown_ = false;
  bool remote = davServer().IsRemote();
  // A running send or tunnel keeps the panel on screen.
  if ((remote && tab_->sendEnabled()) || (!remote && tab_->sendVisible())) hide();
  openWarning_->hide();
  putQueueBack();
  QPointer<QWidget> page = tab_.data();
  Bounce(doMonitor(), [page] { if (page) page->update(); });
  // The stop goes through the same queue as the Start in apply(), and a failure is logged, not
  // shown.
  davServer().Queue([] {
    if (auto r = davServer().Stop(); !r) LOG_ERROR("WebDAV stop: {}", r.error());
  });
}

std::string DavPanel::currentHost() const {
  std::lock_guard g(shared_->mu);
  return shared_->host;
}

DefWeb DavPanel::ownWeb() const {
  return defWeb("dav", tls_->isChecked(), currentHost(), port_->text().trimmed().toStdString(), "");
}

void DavPanel::relink(const DefWeb& own) {
  // A tunnel's receiving end lends the own address to the peer's server, which answers there in
  // its own scheme.
  bool tls = tls_->isChecked();
  if (auto peer = tunnelServesTLS(); peer && davServer().IsRemote()) tls = *peer;
  setLink(own.hostPort, std::string(tls ? "davs" : "dav") + "://" + own.hostPort);
}

void DavPanel::apply() {
  if (!tab_) return;
  std::string host = currentHost();
  bool tls = tls_->isChecked();
  DefWeb web = ownWeb();
  relink(web);
  link_->show();
  // Hidden until checkStarted() confirms that the server listens, as the previous state may not
  // fit the new address.
  openWarning_->hide();
  davServer().Queue([addr = web.listen] { davServer().UpdateForwardingAddr(addr); });
  // A closed panel still gets its link and the forwarding address updated; starting a server is
  // for an open one.
  if (!shown()) return;
  // As the receiving end, the panel shows the peer's tree and starts no server of its own.
  if (davServer().IsRemote()) {
    zorvApp().tasks().Spawn([shared = shared_] { davSwitchTree(shared); });
    return;
  }
  // Widget values are copied here because the queued job must not read widgets. It gets the panel
  // back through Shared and posts to it on the GUI thread.
  std::vector<std::string> certAddrs = host_->Options;
  davServer().Queue([addr = web.listen, tls, certAddrs, host, shared = shared_] {
    (void)davServer().Start(addr, stagingDir(), tls, certAddrs);
    // The server has bound (or failed to) once Start returns: no need to wait and look later.
    bool active = davServer().IsActive();
    if (active) zorvApp().tasks().Spawn([shared] { davSwitchTree(shared); });
    QPointer<DavPanel> p = davPanelOfShared(*shared);
    runOnMain([p, active, host] { if (p) p->checkStarted(active, host); });
  });
}

// The panel may have been closed while the server was starting, so shown() is tested again. host
// is the value the start was made with, not the current selection, so the warning describes the
// address in use.
void DavPanel::checkStarted(bool active, const std::string& host) {
  if (!tab_ || !shown()) return;
  if (!active) {
    link_->hide();
    QPointer<QWidget> page = tab_.data();
    Bounce(doMonitor(), [page] { if (page) page->update(); });
    return;
  }
  openWarning_->setVisible(!loopbackHost(host));
}

void DavPanel::linkTapped() {
  if (!tab_) return;
  std::string link = linkURL();
  QGuiApplication::clipboard()->setText(QString::fromStdString(link));
  tab_->toast(QString::fromStdString(link));
  // The served folder is opened locally on a desktop with no TCP forwarding and host 127.0.0.1. In
  // other cases, or when opening fails, control falls through to the QR panel; the link is on the
  // clipboard either way.
  if (!asMobile() && !davServer().IsTCPForwardingActive() && host_->Selected == "127.0.0.1") {
    std::string served = stagingDir();
    bool wsl = !envValue("WSL_DISTRO_NAME").empty();
    // A folder named "recv" is opened directly even where symlinks cannot be created or under WSL.
    // Other folders then go through the WebDAV link.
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
  // The callback may run after the panel is gone or its state has changed, so the pointer and
  // shown() are tested inside it. A closed panel updates the queue; an open one switches the tree
  // on a worker and broadcasts after that, which also refreshes a tree already on screen.
  Bounce(doMonitor(), [self, shared, reload] {
    if (!self || !self->tab_) return;
    if (!self->shown()) {
      if (reload && self->tab_->queue()) self->tab_->queue()->reloadQueue();
      if (QWidget* box = self->tab_->queueBox()) box->update();
      web::broadcastRefresh();
      return;
    }
    zorvApp().tasks().Spawn([shared] {
      davSwitchTree(shared);
      web::broadcastRefresh();
    });
  });
}

void DavPanel::proxyStateChanged(bool remote) {
  if (!tab_) return;
  tab_->showRemote(remote);
  // The link's scheme can depend on the remote state, so it is rebuilt on both the start and the
  // end of a tunnel.
  relink(ownWeb());
  if (remote) {
    zorvApp().tasks().Spawn([shared = shared_] { davSwitchTree(shared); });
    tab_->selectSendTab();
    return;
  }
  stopListeners();
  // hidePanel() can leave a closed panel on screen while a tunnel runs; this takes it away once
  // the tunnel has ended.
  if (!shown() && isVisible()) hide();
}

}  // namespace zorv::app
