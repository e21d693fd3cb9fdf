// The WebDAV panel's tree in place of the send queue, and its two chat WebSocket listeners.
#include <QLabel>
#include <QScrollArea>
#include <QTabWidget>
#include <QTimer>
#include <QTreeView>

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "base/log.hpp"
#include "webdav/dav_listeners.hpp"
#include "send/dav_panel_state.hpp"
#include "core/do_monitor.hpp"
#include "webdav/remote_tree.hpp"
#include "send/send_tab.hpp"
#include "core/shell.hpp"
#include "files/storage.hpp"
#include "webdav/web_services.hpp"

namespace zorv::app {
namespace {

constexpr int kOpenDelayMs = 100;

QScrollArea* scrollOf(SendTab* tab) { return tab ? tab->queueScroll() : nullptr; }

// Looks the panel up under the lock but tests the pointer on the main thread, where fn runs. When
// the panel is gone, fn is dropped.
void postToPanel(DavPanel::Shared& shared, std::function<void(DavPanel&)> fn) {
  QPointer<DavPanel> p = davPanelOfShared(shared);
  runOnMain([p, fn = std::move(fn)] {
    if (p) fn(*p);
  });
}

void refreshListener(const std::shared_ptr<DavPanel::Shared>& shared, const Ctx& ctx, const std::string& url) {
  bool startChat;
  {
    std::lock_guard g(shared->mu);
    // chatURL stays set after the chat page was opened, so a new refresh listener for the same
    // address does not open the page a second time.
    startChat = shared->chatURL != url;
  }
  if (startChat) davStartChatListener(shared, url);
  // The own server's changes reach the tree through the send view refresh; only a peer's come
  // over this listener.
  std::function<void()> hook;
  if (!davServer().IsActive()) {
    hook = [shared] { postToPanel(*shared, [](DavPanel& p) { p.forceRefreshTree(); }); };
  }
  wsRefreshRemote(ctx, url, hook, {});
  std::lock_guard g(shared->mu);
  // A later switch may have stored a newer context. Clearing the flag for that one would make its
  // running listener look finished, and the next refresh would replace it needlessly.
  if (shared->refreshCancel == ctx) shared->refreshRunning = false;
}

}  // namespace

void davSwitchTree(const std::shared_ptr<DavPanel::Shared>& shared) {
  std::string link;
  {
    std::lock_guard g(shared->mu);
    link = shared->link;
  }
  if (link.empty()) return;
  // One of the three states is enough: own server, TCP forwarding or remote. With none there is no
  // server behind the link to list.
  if (!davServer().IsActive() && !davServer().IsTCPForwardingActive() && !davServer().IsRemote()) return;
  auto dav = isDAV(link);
  if (!dav) return;
  const std::string& http = dav->httpText;
  LOG_DEBUG("[switchToWebDAVTree] ccn={:?} proxyURL={:?}", link, http);
  setChatPageURL(markLocalPeer(http));
  // Stays null when the running listener already serves this address, and then nothing is spawned
  // below. For another address the old context is cancelled and replaced under one lock, so two
  // concurrent switches to the same address cannot both start a listener.
  Ctx ctx;
  {
    std::lock_guard g(shared->mu);
    // One refresh listener per server address: a refresh of the same tree keeps it running.
    if (!(shared->refreshRunning && shared->refreshURL == http)) {
      if (shared->refreshCancel) shared->refreshCancel->Cancel();
      ctx = shared->refreshCancel = Context::WithCancel(appCtx());
      shared->refreshURL = http;
      shared->refreshRunning = true;
    }
  }
  if (ctx) zorvApp().tasks().Spawn([shared, ctx, http] { refreshListener(shared, ctx, http); });
  // Posted even when the listener was kept, since showTree() turns a repeat for the same address
  // into a refresh.
  postToPanel(*shared, [http](DavPanel& p) { p.showTree(http); });
}

void davStartChatListener(const std::shared_ptr<DavPanel::Shared>& shared, const std::string& url) {
  // Narrower than the test in davSwitchTree(): the remote state alone starts no chat listener.
  if (url.empty() || !(davServer().IsActive() || davServer().IsTCPForwardingActive())) return;
  Ctx ctx;
  {
    std::lock_guard g(shared->mu);
    if (shared->chatCancel) shared->chatCancel->Cancel();
    ctx = shared->chatCancel = Context::WithCancel(appCtx());
    // Set before the task is spawned, so a refresh listener that checks in the meantime sees this
    // address as taken.
    shared->chatURL = url;
  }
  zorvApp().tasks().Spawn([shared, ctx, url] {
    bool opened = false;
    wsChat(ctx, url, [&](const std::string&) {
      // The first message opens the page; further ones that arrive before the cancellation takes
      // effect are ignored.
      if (std::exchange(opened, true)) return;
      if (std::string page = chatPageURL(); !page.empty()) {
        runOnMain([page] {
          if (auto r = OpenURL(page)) {
            LOG_DEBUG("[ws-chat] auto-opening browser: {}", page);
          } else {
            LOG_ERROR("[ws-chat] OpenURL {}: {}", page, r.error());
          }
        });
      }
      ctx->Cancel();
    });
    // Ended without opening the page (server gone, listeners stopped): a later switch starts anew.
    std::lock_guard g(shared->mu);
    // The context comparison keeps an old listener that ends late from clearing the address of its
    // successor.
    if (!opened && shared->chatCancel == ctx) shared->chatURL.clear();
  });
}

// Forgetting both addresses lets the next davSwitchTree() start listeners anew, even for the same
// server.
void davStopListeners(DavPanel::Shared& shared) {
  std::lock_guard g(shared.mu);
  if (shared.refreshCancel) shared.refreshCancel->Cancel();
  if (shared.chatCancel) shared.chatCancel->Cancel();
  shared.refreshRunning = false;
  shared.refreshURL.clear();
  shared.chatURL.clear();
}

void DavPanel::switchToWebDAVTree() { davSwitchTree(shared_); }
void DavPanel::stopListeners() { davStopListeners(*shared_); }

// The scroll area's current widget decides, with no separate pointer to keep in step: while the
// queue box is there the cast gives null, and so does tree().
QTreeView* DavPanel::treeView() const {
  QScrollArea* scroll = scrollOf(tab_);
  return scroll ? qobject_cast<QTreeView*>(scroll->widget()) : nullptr;
}

WebDAVFileTree* DavPanel::tree() const {
  QTreeView* view = treeView();
  return view ? qobject_cast<WebDAVFileTree*>(view->model()) : nullptr;
}

void DavPanel::forceRefreshTree() {
  if (WebDAVFileTree* t = tree()) t->ForceRefresh();
}

void DavPanel::showTree(const std::string& httpText) {
  QScrollArea* scroll = scrollOf(tab_);
  auto url = web::ParseDavURL(httpText);
  if (!scroll || !url) return;
  // The same root keeps the existing view and model and reloads the content; another root gets a
  // new view.
  if (WebDAVFileTree* t = tree(); t && t->RootID() == url->String()) {
    t->ForceRefresh();
    return;
  }
  LOG_DEBUG("[createWebDAVTree] Creating WebDAV tree for: {}", httpText);
  auto* view = new QTreeView;
  view->setObjectName("davTree");
  view->setHeaderHidden(true);
  view->setUniformRowHeights(true);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  auto* model = new WebDAVFileTree(*url, appCtx(), view);
  QPointer<QWidget> page = tab_.data();
  model->SendTabShown = [page] {
    QTabWidget* tabs = appTabs();
    // Without a tab widget the page counts as shown.
    return !tabs || (page && tabs->currentWidget() == page);
  };
  view->setModel(model);
  connect(model, &WebDAVFileTree::openAllBranches, view, &QTreeView::expandAll);
  connect(view, &QTreeView::collapsed, model, &WebDAVFileTree::BranchClosed);
  connect(view, &QTreeView::clicked, this, [this, view, model](const QModelIndex& ix) {
    openSelected(model->IDOf(ix));
    view->clearSelection();
  });
  model->Refresh();
  // QScrollArea::setWidget() deletes the widget it replaces, so the old one is taken out first.
  // The queue box must survive for putQueueBack(), whereas an earlier tree view can go.
  QWidget* old = scroll->takeWidget();
  if (old == tab_->queueBox()) {
    old->setParent(tab_);  // kept for the way back, owned by the page meanwhile
    old->hide();
  } else if (old) {
    old->deleteLater();
  }
  scroll->setWidget(view);
  QModelIndex root = model->index(0, 0);
  // Loads the root's children, if they are still to be fetched, before the root is expanded.
  if (model->canFetchMore(root)) model->fetchMore(root);
  view->expand(root);
  Bounce(doMonitor(), [page] { if (page) page->update(); });
}

// Does nothing when the queue box is already in place. The box needs an explicit show() because
// showTree() hid it.
void DavPanel::putQueueBack() {
  QScrollArea* scroll = scrollOf(tab_);
  QWidget* box = tab_ ? tab_->queueBox() : nullptr;
  if (!scroll || !box || scroll->widget() == box) return;
  if (QWidget* old = scroll->takeWidget()) old->deleteLater();
  scroll->setWidget(box);
  box->show();
}

void DavPanel::openSelected(const std::string& path) {
  WebDAVFileTree* t = tree();
  if (!t || path.empty()) return;
  LOG_DEBUG("[createWebDAVTree] OnSelected: {}", path);
  const web::DavURL& root = t->RootURL();
  std::string url = path.starts_with(root.String()) ? path : root.scheme + "://" + root.Authority() + path;
  LOG_DEBUG("[createWebDAVTree] Opening URL: {}", url);
  // The timer is bound to the panel, so nothing opens if the panel is destroyed during the delay.
  // The URL is captured by value because the tree may be replaced by then.
  QTimer::singleShot(kOpenDelayMs, this, [url] {
    std::string marked = markLocalPeer(url);
    if (auto r = OpenURL(marked); !r) LOG_ERROR("[createWebDAVTree] OpenURL {}: {}", marked, r.error());
  });
}

}  // namespace zorv::app
