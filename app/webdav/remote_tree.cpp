/*
 * Serves Qt's model calls from caches keyed by string ids: a folder's child ids, each id's node,
 * and each child's parent. fetchMore or a refresh starts a background task that lists a folder
 * over the network and posts the outcome to the GUI thread. There applyLoad adds one folder, or
 * swapCaches replaces everything, inside a model reset. Both paths then start loads for the
 * subfolders, so the tree fills level by level. The mutex guards the caches and the parent map,
 * and is released before signals go out.
 */
#include "webdav/remote_tree.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/log.hpp"
#include "core/app.hpp"
#include "look/theme.hpp"

namespace zorv::app {

namespace {

// Spacing applies to Refresh; ForceRefresh passes it by.
constexpr auto kRefreshSpacing = std::chrono::seconds(1);
constexpr auto kCheckLimit = std::chrono::seconds(5);

web::DavURL placeholderURL() {
  web::DavURL u;
  u.scheme = "http";
  char name[256] = {};
  // The last byte of name stays zero, so a cut-off host name is still terminated. A failed or
  // empty lookup gives "localhost".
  u.host = ::gethostname(name, sizeof name - 1) == 0 && name[0] ? name : "localhost";
  u.port = "8080";
  u.path = "/";
  return u;
}

// A path "/docs/a/" loses its last slash and gives "a". The loop keeps one character, so "/" gives
// an empty name.
std::string lastPathElement(const std::string& id) {
  auto u = web::ParseDavURL(id);
  std::string path = u ? u->path : id;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Folders come first, then names in byte order, so "B" sorts before "a".
void defaultOrder(std::vector<web::WebDAVFileNode>& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](auto& a, auto& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return a.Name < b.Name;
  });
}

}  // namespace

// The tree gets a child context of its own, so that its destructor can end the loads without
// ending the application's context.
WebDAVFileTree::WebDAVFileTree(std::optional<web::DavURL> rootURL, Ctx appCtx, QObject* parent)
    : QAbstractItemModel(parent), ctx_(Context::WithCancel(appCtx ? appCtx : Context::Background())) {
  if (!rootURL) {
    LOG_WARN("[NewWebDAVFileTree] rootURL is nil, creating placeholder");
    rootURL = placeholderURL();
  }
  rootURL_ = *rootURL;
  rootID_ = rootURL_.String();
  // A Refresh right after creation does nothing: the first display loads the root itself.
  lastRefresh_ = std::chrono::steady_clock::now();
}

// Cancelling first lets running requests end early; the join must finish before any member goes,
// since the tasks use this.
WebDAVFileTree::~WebDAVFileTree() {
  ctx_->Cancel();
  tasks_.JoinAll();
}

// A null ctx means the tree's own. The limit comes on top of whatever ends that context.
Result<> WebDAVFileTree::CheckConnection(const Ctx& ctx) {
  auto limited = Context::WithTimeout(ctx ? ctx : ctx_, kCheckLimit);
  auto r = client_.CheckConnection(rootURL_, limited);
  limited->Cancel();
  return r;
}

// Runs in a background task and leaves the caches alone; the caller posts the result. An id is the
// root's, a full URL or a path starting with "/".
Result<std::vector<WebDAVFileTree::Node>> WebDAVFileTree::loadChildren(const std::string& id) {
  web::DavURL url = rootURL_;
  if (id != rootID_) {
    auto parsed = web::ParseDavURL(id);
    if (parsed) {
      url = *parsed;
    } else if (!id.empty() && id.front() == '/') {
      // An href is a path on the root's server.
      url = rootURL_.WithPath(id);
    } else {
      LOG_ERROR("[loadChildren] Failed to parse ID {}: {}", id, parsed.error());
      return std::unexpected(parsed.error());
    }
  }
  ++loadRuns_;
  auto nodes = client_.ListChildren(url, ctx_);
  if (!nodes) {
    // A load cut short by the tree going away is no failure worth a line.
    if (!ctx_->Done()) LOG_ERROR("[loadChildren] Failed to load children from server: {}", nodes.error());
    return nodes;
  }
  // A Sorter replaces the default order altogether, folders first included. It runs on the
  // background task, so it must not touch GUI state.
  if (Sorter) {
    std::sort(nodes->begin(), nodes->end(), Sorter);
  } else {
    defaultOrder(*nodes);
  }
  return nodes;
}

void WebDAVFileTree::startLoad(const std::string& id) {
  auto [future, lead] = requestGroup_.Join(id);
  // A load of this folder already runs: its result fills the view.
  if (!lead) return;
  tasks_.Spawn([this, id, lead = lead] {
    auto r = loadChildren(id);
    // The promise gets a copy, because r is moved into the posted call below. Setting it before
    // Done means that a caller joining in between finds a ready result.
    lead->set_value(r);
    requestGroup_.Done(id, lead);
    if (ctx_->Done()) return;
    if (!r) {
      LOG_ERROR("[ChildUIDs] Failed to load children for ID {}: {}", id, r.error());
      LOG_ERROR("Failed to load children for {}", id);
      // Only a failed root load shows the placeholder. Another folder just stays unlisted, so
      // canFetchMore still offers it for a later try.
      if (id == rootID_) postQueued(this, [this] { showPlaceholder(); });
      return;
    }
    postQueued(this, [this, id, nodes = std::move(*r)]() mutable { applyLoad(id, std::move(nodes)); });
  });
}

void WebDAVFileTree::applyLoad(const std::string& id, std::vector<Node> nodes) {
  beginResetModel();
  {
    std::unique_lock g(mu_);
    std::vector<std::string> ids;
    for (auto& n : nodes) {
      ids.push_back(n.Path);
      parentOf_[n.Path] = id;
      // The move comes last, since n.Path has to be read as child id and as key first.
      caches_.nodes[n.Path] = std::move(n);
    }
    caches_.list[id] = std::move(ids);
  }
  // The reset must end after the lock is released: the view may call rowCount or data from here,
  // and those lock the same non-recursive mutex.
  endResetModel();
  emit loaded(QString::fromStdString(id));
  emit openAllBranches();
  // Opening every branch: each shown folder not yet listed loads in turn.
  std::vector<std::string> folders;
  {
    std::shared_lock g(mu_);
    for (auto& child : caches_.list[id]) {
      // Skipping folders already listed keeps a reload of one folder from loading its whole
      // subtree again.
      if (isBranch(child) && !caches_.list.contains(child)) folders.push_back(child);
    }
  }
  for (auto& f : folders) startLoad(f);
}

void WebDAVFileTree::showPlaceholder() {
  Caches c;
  Node root;
  root.Path = rootURL_.path;
  root.Name = "zorv";
  root.IsDir = true;
  root.ModTime = std::chrono::system_clock::now();
  c.nodes[rootID_] = root;
  // An empty list still counts as listed, so the view does not fetch the root again by itself; a
  // refresh brings the tree back.
  c.list[rootID_] = {};
  swapCaches(std::move(c));
}

// Subfolder listings from before are dropped, and the parent map is rebuilt from the new lists so
// that the two agree.
void WebDAVFileTree::swapCaches(Caches c) {
  beginResetModel();
  {
    std::unique_lock g(mu_);
    caches_ = std::move(c);
    parentOf_.clear();
    for (auto& [folder, kids] : caches_.list) {
      for (auto& k : kids) parentOf_[k] = folder;
    }
  }
  endResetModel();
  emit loaded(QString::fromStdString(rootID_));
}

// A call within the spacing is dropped, not postponed: after one at 0 s, a call at 0.4 s does
// nothing and one at 1.2 s runs. Without SendTabShown the tab counts as shown.
void WebDAVFileTree::Refresh() {
  if (SendTabShown && !SendTabShown()) return;
  if (isRefreshing_) return;
  isRefreshing_ = true;
  auto now = std::chrono::steady_clock::now();
  if (!lastRefresh_ || now - *lastRefresh_ >= kRefreshSpacing) {
    lastRefresh_ = now;
    startRefresh();
  }
  isRefreshing_ = false;
}

void WebDAVFileTree::ForceRefresh() {
  if (SendTabShown && !SendTabShown()) return;
  // Forgetting the running refresh makes Join hand out a new lead. The older run still finishes
  // and posts its result too.
  refreshGroup_.Forget("refresh");
  lastRefresh_.reset();
  startRefresh();
}

// The new caches are built aside without the lock, so the view keeps the old tree until the swap.
void WebDAVFileTree::startRefresh() {
  auto [future, lead] = refreshGroup_.Join("refresh");
  if (!lead) return;
  ++refreshRuns_;
  tasks_.Spawn([this, lead = lead] {
    auto build = [&]() -> Result<Caches> {
      // The contains test below looks for this wrapping text, so the two must change together.
      if (auto c = CheckConnection(ctx_); !c) return FailWrap(c.error(), "connection check failed");
      auto kids = loadChildren(rootID_);
      if (!kids) return FailWrap(kids.error(), "failed to load root children");
      Caches c;
      Node root;
      root.Path = rootURL_.path;
      root.Name = rootID_;
      root.IsDir = true;
      root.ModTime = std::chrono::system_clock::now();
      c.nodes[rootID_] = root;
      std::vector<std::string> ids;
      for (auto& n : *kids) {
        ids.push_back(n.Path);
        c.nodes[n.Path] = n;
      }
      c.list[rootID_] = std::move(ids);
      return c;
    };
    auto r = build();
    lead->set_value(r);
    // Done erases the entry only if it still holds this promise, so a forgotten run cannot remove
    // its successor's.
    refreshGroup_.Done("refresh", lead);
    if (ctx_->Done()) return;
    if (!r) {
      LOG_ERROR("[Refresh] Failed to refresh: {}", r.error());
      LOG_ERROR("WebDAV refresh failed");
      // An unreachable server empties the tree, while a failed listing on a reachable one leaves
      // the old tree in place.
      if (r.error().contains("connection check failed")) {
        postQueued(this, [this] { showPlaceholder(); });
      }
      return;
    }
    postQueued(
        this,
        [this, c = std::move(*r)]() mutable {
          swapCaches(std::move(c));
          emit openAllBranches();
          std::vector<std::string> folders;
          {
            std::shared_lock g(mu_);
            for (auto& child : caches_.list[rootID_]) {
              // After the swap only the root is listed, so every child folder needs a load.
              if (isBranch(child)) folders.push_back(child);
            }
          }
          for (auto& f : folders) startLoad(f);
        });
  });
}

void WebDAVFileTree::BranchClosed(const QModelIndex& index) {
  std::string id = IDOf(index);
  if (id == rootID_) {
    // Clearing the time lifts the spacing, but a hidden Send tab still stops the refresh.
    lastRefresh_.reset();
    Refresh();
    emit openAllBranches();
    return;
  }
  beginResetModel();
  {
    std::unique_lock g(mu_);
    // Without its list the folder is fetchable again, so its next expansion asks the server. Its
    // node stays and keeps it visible.
    caches_.list.erase(id);
  }
  endResetModel();
}

std::optional<WebDAVFileTree::Node> WebDAVFileTree::NodeOf(const std::string& id) const {
  std::shared_lock g(mu_);
  auto it = caches_.nodes.find(id);
  if (it == caches_.nodes.end()) return std::nullopt;
  return it->second;
}

// A model index carries only an integer, so ids map to positions: the first gets 0, the next 1.
// Entries are never removed, which keeps old indexes readable. There is no lock here, so callers
// must stay on one thread.
quintptr WebDAVFileTree::intern(const std::string& id) const {
  if (auto it = internIndex_.find(id); it != internIndex_.end()) return it->second;
  interned_.push_back(id);
  return internIndex_[id] = interned_.size() - 1;
}

std::string WebDAVFileTree::IDOf(const QModelIndex& index) const {
  if (!index.isValid() || index.internalId() >= interned_.size()) return "";
  return interned_[index.internalId()];
}

// The caller holds mu_. The root counts as a folder even before its node is cached, which lets the
// first load start.
bool WebDAVFileTree::isBranch(const std::string& id) const {
  if (id == rootID_) return true;
  auto it = caches_.nodes.find(id);
  return it != caches_.nodes.end() && it->second.IsDir;
}

// The caller holds mu_. Gives -1 when the parent is not listed or does not contain the id.
int WebDAVFileTree::rowOf(const std::string& id, const std::string& parentID) const {
  auto it = caches_.list.find(parentID);
  if (it == caches_.list.end()) return -1;
  auto pos = std::find(it->second.begin(), it->second.end(), id);
  return pos == it->second.end() ? -1 : static_cast<int>(pos - it->second.begin());
}

// The root is the one top-level row, so that the placeholder shows and closing it reloads.
QModelIndex WebDAVFileTree::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  if (!parent.isValid()) return row == 0 ? createIndex(0, 0, intern(rootID_)) : QModelIndex();
  std::string pid = IDOf(parent);
  std::shared_lock g(mu_);
  auto it = caches_.list.find(pid);
  if (it == caches_.list.end() || row >= static_cast<int>(it->second.size())) return {};
  return createIndex(row, column, intern(it->second[row]));
}

QModelIndex WebDAVFileTree::parent(const QModelIndex& child) const {
  std::string id = IDOf(child);
  if (id.empty() || id == rootID_) return {};
  std::shared_lock g(mu_);
  auto p = parentOf_.find(id);
  if (p == parentOf_.end()) return {};
  if (p->second == rootID_) return createIndex(0, 0, intern(rootID_));
  auto gp = parentOf_.find(p->second);
  // The parent's row is its place in the grandparent's list: for "/a/b/c.txt" under "/a/b/", that
  // is where "/a/b/" stands in the list of "/a/".
  int row = rowOf(p->second, gp == parentOf_.end() ? rootID_ : gp->second);
  if (row < 0) return {};
  return createIndex(row, 0, intern(p->second));
}

int WebDAVFileTree::rowCount(const QModelIndex& parent) const {
  if (!parent.isValid()) return 1;
  std::shared_lock g(mu_);
  auto it = caches_.list.find(IDOf(parent));
  return it == caches_.list.end() ? 0 : static_cast<int>(it->second.size());
}

int WebDAVFileTree::columnCount(const QModelIndex&) const { return 1; }

// True even for a folder not yet listed, where rowCount gives 0, so the view offers to expand it
// and the load can begin.
bool WebDAVFileTree::hasChildren(const QModelIndex& parent) const {
  if (!parent.isValid()) return true;
  std::shared_lock g(mu_);
  return isBranch(IDOf(parent));
}

bool WebDAVFileTree::canFetchMore(const QModelIndex& parent) const {
  if (!parent.isValid()) return false;
  std::string id = IDOf(parent);
  std::shared_lock g(mu_);
  return isBranch(id) && !caches_.list.contains(id);
}

// Returns at once; the rows appear with the later model reset. Repeated calls share the running
// load.
void WebDAVFileTree::fetchMore(const QModelIndex& parent) {
  if (parent.isValid()) startLoad(IDOf(parent));
}

QVariant WebDAVFileTree::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  std::string id = IDOf(index);
  std::shared_lock g(mu_);
  auto it = caches_.nodes.find(id);
  bool root = id == rootID_;
  if (role == Qt::DisplayRole) {
    if (root && (ShowRootPath || it == caches_.nodes.end())) return QString::fromStdString(id);
    if (it != caches_.nodes.end()) return QString::fromStdString(it->second.Name);
    // Reached when an index outlives its node in the cache; the name is then taken from the id
    // itself.
    return QString::fromStdString(lastPathElement(id));
  }
  if (role == Qt::DecorationRole) {
    if (root) return themeIcon("folderOpen");
    if (isBranch(id)) return themeIcon("folder");
    return themeIcon("document");
  }
  if (role == Qt::ToolTipRole && it != caches_.nodes.end() && !it->second.IsDir) {
    return QString("%1 (%2 bytes)").arg(QString::fromStdString(it->second.Name)).arg(it->second.Size);
  }
  return {};
}

}  // namespace zorv::app
