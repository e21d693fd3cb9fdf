// The remote tree: a peer's (or this instance's own) WebDAV folder as a Qt item model for a
// QTreeView. Folders load in the background, one PROPFIND level at a time, never twice at once for
// the same folder, and post their results to the GUI thread; the view never waits for the network.
// An unreachable server shows the placeholder root "zorv" with no children.
#pragma once

#include <QAbstractItemModel>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.hpp"
#include "web/dav_client.hpp"
#include "base/task_group.hpp"

namespace zorv::app {

// Calls under one key while one runs share its result instead of running again.
template <class T>
class RequestGroup {
 public:
  // The shared result, and whether this caller must run fn (the first under the key).
  std::pair<std::shared_future<T>, std::shared_ptr<std::promise<T>>> Join(const std::string& key) {
    std::lock_guard g(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) return {it->second.future, nullptr};
    auto p = std::make_shared<std::promise<T>>();
    calls_[key] = {p->get_future().share(), p};
    return {calls_[key].future, p};
  }
  void Done(const std::string& key, const std::shared_ptr<std::promise<T>>& p) {
    std::lock_guard g(mu_);
    if (auto it = calls_.find(key); it != calls_.end() && it->second.promise == p) calls_.erase(it);
  }
  // The next call under key runs anew even while one is in flight.
  void Forget(const std::string& key) {
    std::lock_guard g(mu_);
    calls_.erase(key);
  }

 private:
  struct Call {
    std::shared_future<T> future;
    std::shared_ptr<std::promise<T>> promise;
  };
  std::mutex mu_;
  std::map<std::string, Call> calls_;
};

class WebDAVFileTree : public QAbstractItemModel {
  Q_OBJECT

 public:
  using Node = web::WebDAVFileNode;
  using Nodes = Result<std::vector<Node>>;

  // Without a root URL: a placeholder on http://<this host>:8080/. appCtx ends every load.
  explicit WebDAVFileTree(std::optional<web::DavURL> rootURL, Ctx appCtx = nullptr, QObject* parent = nullptr);
  ~WebDAVFileTree() override;

  bool ShowRootPath = false;
  std::function<bool(const Node&, const Node&)> Sorter;
  // Whether the Send tab is the selected tab; empty when there is no tab container.
  std::function<bool()> SendTabShown;

  Result<> CheckConnection(const Ctx& ctx);
  void Refresh();
  void ForceRefresh();
  // The view's collapsed signal: closing the root reloads everything, another folder relists.
  void BranchClosed(const QModelIndex& index);

  const web::DavURL& RootURL() const { return rootURL_; }
  std::string RootID() const { return rootID_; }
  std::string IDOf(const QModelIndex& index) const;
  std::optional<Node> NodeOf(const std::string& id) const;
  // Background refreshes and folder loads that actually ran (not shared), for tests.
  int RefreshRuns() const { return refreshRuns_; }
  int LoadRuns() const { return loadRuns_; }

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool hasChildren(const QModelIndex& parent = {}) const override;
  bool canFetchMore(const QModelIndex& parent) const override;
  void fetchMore(const QModelIndex& parent) override;

 signals:
  // After each applied load: the view opens every branch, which loads the tree level by level.
  void openAllBranches();
  // Posted after the caches changed (a load or a swap), with the folder's id or the root's.
  void loaded(QString id);

 private:
  struct Caches {
    std::unordered_map<std::string, std::vector<std::string>> list;
    std::unordered_map<std::string, Node> nodes;
  };

  Result<std::vector<Node>> loadChildren(const std::string& id);
  void startLoad(const std::string& id);
  void startRefresh();
  void showPlaceholder();
  void swapCaches(Caches c);
  void applyLoad(const std::string& id, std::vector<Node> nodes);
  quintptr intern(const std::string& id) const;
  bool isBranch(const std::string& id) const;
  int rowOf(const std::string& id, const std::string& parentID) const;

  web::WebDAVClient client_;
  web::DavURL rootURL_;
  std::string rootID_;
  Ctx ctx_;
  Caches caches_;
  std::unordered_map<std::string, std::string> parentOf_;
  mutable std::shared_mutex mu_;  // caches_ and parentOf_
  bool isRefreshing_ = false;
  std::optional<std::chrono::steady_clock::time_point> lastRefresh_;
  RequestGroup<Nodes> requestGroup_;
  RequestGroup<Result<Caches>> refreshGroup_;
  mutable std::vector<std::string> interned_;
  mutable std::unordered_map<std::string, quintptr> internIndex_;
  std::atomic<int> refreshRuns_{0}, loadRuns_{0};
  TaskGroup tasks_;
};

}  // namespace zorv::app
