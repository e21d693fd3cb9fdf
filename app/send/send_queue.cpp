#include "send/send_queue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include <QCoreApplication>
#include <QLabel>
#include <QThread>

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "base/log.hpp"
#include "widgets/progress.hpp"
#include "files/staging.hpp"
#include "files/symlink.hpp"
#include "look/theme.hpp"
#include "widgets/transfer_list_delegate.hpp"

namespace zorv::app {
namespace {

constexpr char kSep = std::filesystem::path::preferred_separator;

// The latest Receive build's answer to "may a send start", kept by the App.
struct RecvReadyHook {
  std::mutex mu;  // guards fn
  std::function<bool()> fn;
};
RecvReadyHook& recvReadyHook() { return zorvApp().part<RecvReadyHook>(); }

// What a row shows of its path, from one lstat (a second stat only for a link's target).
struct EntryFacts {
  bool folder = false;
  double size = 0;
  bool deletes = false;
};

EntryFacts probeEntry(const std::string& path, const std::string& staging) {
  // A row deletes a staging entry when its path is a copy, a file of a copied folder or a text
  // item; a link or a path outside the folder only leaves the queue.
  EntryFacts f;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0) {
    f.deletes = isCached(staging, path);  // nothing there: not a link either
    return f;
  }
  if (S_ISLNK(lst.st_mode)) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      f.folder = S_ISDIR(st.st_mode);
      if (!f.folder) f.size = static_cast<double>(st.st_size);
    }
    return f;
  }
  if (S_ISDIR(lst.st_mode)) {
    f.folder = true;
    f.deletes = isCached(staging, path);
    return f;
  }
  f.size = static_cast<double>(lst.st_size);
  if (auto target = Readlink(path, lst)) {
    // A pseudo-link file: shown as the folder it names, removed as a link.
    f.folder = isLinkDir(path);
    if (f.folder) f.size = 0;
    return f;
  }
  f.deletes = isCached(staging, path);
  return f;
}

bool existsFollow(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

StagingSelector currentStaging() { return stagingUnder(stagingDir()); }


}  // namespace

bool recvReady() {
  RecvReadyHook& hook = recvReadyHook();
  std::lock_guard lock(hook.mu);
  return !hook.fn || hook.fn();
}

void setRecvReady(std::function<bool()> fn) {
  RecvReadyHook& hook = recvReadyHook();
  std::lock_guard lock(hook.mu);
  hook.fn = std::move(fn);
}

std::shared_ptr<SendQueue> SendQueue::create(QWidget* container) {
  return std::shared_ptr<SendQueue>(new SendQueue(container));
}

SendQueue::SendQueue(QWidget* container) : container_(container) {
  if (!container) return;
  model_ = new TransferListModel(container);
  attachTransferList(container, model_, false);
}

Row SendQueue::makeRow(const std::string& path, const Init& init) { return makeRowWith(path, {}, init, nullptr); }

Row SendQueue::makeRow(const std::string& path, const RowRecipe& recipe) {
  return makeRowWith(path, recipe, {}, nullptr);
}

const QIcon& SendQueue::actionIcon(bool deletes) {
  auto& slot = deletes ? removeIcon_ : moreIcon_;
  if (!slot) slot = themeIcon(deletes ? "contentRemove" : "moreHorizontal");
  return *slot;
}

Row SendQueue::makeRowWith(const std::string& rawPath, const RowRecipe& recipe, const Init& init,
                           const std::string* staging) {
  std::string path = pathKey(rawPath);
  if (rows_.contains(path)) return {};
  RowRecipe r = recipe;
  if (!r.folder || !r.size || !r.deletes) {
    EntryFacts facts = probeEntry(path, staging ? *staging : stagingDir());
    if (!r.folder) r.folder = facts.folder;
    if (!r.size) r.size = facts.size;
    if (!r.deletes) r.deletes = facts.deletes;
  }
  QString text = r.text ? *r.text : QString::fromStdString(*r.folder ? baseName(path) + kSep : baseName(path));
  Coalesce once(*this);
  FileRow* row = newFileRow(text, false);
  row->setObjectName("queueRow");
  if (!rows_.loadOrStore(path, row)) {
    delete row;
    return {};
  }
  std::weak_ptr<SendQueue> weak = weak_from_this();
  Row guard(row);
  row->setAction(actionIcon(*r.deletes), [weak, path, guard] {
    if (auto q = weak.lock()) q->removeEntry(path, guard, true);
  });
  row->setSizes(*r.size, r.value);
  if (r.hideButton) row->setActionVisible(false);
  if (init) init(*row);
  if (model_) {
    model_->append(row);
  } else {
    row->deleteLater();  // the tab is gone
  }
  refreshView();
  return row;
}

void SendQueue::batch(std::function<void()> fn) {
  bool first;
  {
    std::lock_guard lock(batchMu_);
    first = pending_.empty();
    pending_.push_back(std::move(fn));
  }
  if (!first) return;
  runOnMain([self = shared_from_this()] {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(self->batchMu_);
      work.swap(self->pending_);
    }
    Coalesce once(*self);
    for (auto& f : work) f();
  });
}

SendQueue::Coalesce::~Coalesce() {
  if (q.model_) q.model_->release();
  if (--q.held_ > 0) return;
  if (std::exchange(q.refreshHeld_, false)) q.refreshView();
}

void SendQueue::discardAndFill(const std::vector<Row>& rows, bool refresh) {
  Coalesce once(*this);
  if (model_) model_->discard(rows);
  if (refresh) refreshView();
}

void SendQueue::refreshView() {
  if (held_ > 0) {
    refreshHeld_ = true;
    return;
  }
  if (refreshSendView) refreshSendView();
}

// Drops offered meanwhile (a Remove of every row, the monitor after each sent file) share one
// pass of the GUI thread.
void SendQueue::dropRow(Row row) {
  {
    std::lock_guard lock(batchMu_);
    dropping_.push_back(row);
    if (dropping_.size() > 1) return;
  }
  runOnMain([self = shared_from_this()] {
    std::vector<Row> rows;
    {
      std::lock_guard lock(self->batchMu_);
      rows.swap(self->dropping_);
    }
    self->discardAndFill(rows);
  });
}

void SendQueue::removeEntry(const std::string& rawPath, Row row, bool del) {
  std::string path = pathKey(rawPath);
  auto drop = [&] {
    Row r = row ? row : rows_.load(path);
    if (!r && !rows_.contains(path)) return;
    rows_.erase(path);
    dropRow(r);
  };
  if (!del) return drop();
  bool folder = isLinkDir(path);
  std::string entry = path;
  bool deletable = true;
  if (!isCached(stagingDir(), path)) {
    auto link = linkByTarget(path, currentStaging());
    LOG_DEBUG("link {}, err {}", link ? *link : std::string(), link ? std::string() : link.error().text());
    if (!link) {
      LOG_DEBUG("{}", link.error());
      return drop();
    }
    entry = *link;
    folder = isLinkDir(entry);
    deletable = !folder;  // a file below a linked folder never removes the folder's link
  }
  std::error_code lec;
  bool present = existsFollow(entry) || std::filesystem::is_symlink(entry, lec);
  if (!present || !deletable) return drop();
  const char* kind = folder ? "dir" : "file";
  std::vector<std::string> gone;
  if (folder) {
    gone.push_back(entry);
    auto below = lsr2(entry);
    gone.insert(gone.end(), below.begin(), below.end());
    LOG_DEBUG("remove dirs {}", fmt::join(gone, " "));
  }
  // remove_all takes a link itself, never what it points at.
  std::error_code ec;
  if (folder) {
    std::filesystem::remove_all(entry, ec);
  } else {
    std::filesystem::remove(entry, ec);
  }
  if (ec) {
    LOG_ERROR("remove {} {}: {}", kind, entry, ec.message());
    return;
  }
  LOG_DEBUG("remove {} {}", kind, entry);
  if (!folder) return drop();
  runOnMain([self = shared_from_this(), gone = std::move(gone), path, row] {
    std::unordered_set<std::string> keys;
    for (const auto& g : gone) keys.insert(pathKey(g));
    keys.insert(path);
    std::vector<Row> rows{row};
    for (auto& [key, r] : self->rows_.snapshot()) {
      if (!keys.contains(key)) continue;
      LOG_DEBUG("remove {}", key);
      self->rows_.erase(key);
      rows.push_back(r);
    }
    self->discardAndFill(rows);
  });
}

void SendQueue::reloadQueue() {
  Coalesce once(*this);
  std::string staging = stagingDir();
  auto listing = lsr(staging);
  ReloadPlan plan = planReload(ListKind::Send, listing.paths, listing.names);
  std::unordered_set<std::string> present, zipped(plan.zipped.begin(), plan.zipped.end());
  for (const auto& p : plan.present) {
    present.insert(pathKey(p.path));
    // The plan has asked whether it is a folder; the display name says so.
    RowRecipe recipe;
    recipe.text = QString::fromStdString(p.display);
    recipe.folder = p.folder;
    makeRowWith(p.path, recipe, {}, &staging);
  }
  for (auto& [path, row] : rows_.snapshot()) {
    if (present.contains(path)) continue;
    if (zipped.contains(path)) {
      LOG_DEBUG("removeEntry zipped {}", path);
      removeEntry(path, row, true);
      continue;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) continue;
    LOG_DEBUG("removeEntry {}: {}", path, std::strerror(errno));
    removeEntry(path, row, true);
  }
}

void SendQueue::clearQueue(bool del) {
  if (del) {
    forEachFileEntry(rows_, [&](const std::string& path, Row row) { removeEntry(path, row, true); });
    return;
  }
  // Only the rows forgotten here go: a reload right after may already have made new ones.
  auto old = rows_.snapshot();
  rows_.clear();
  auto discard = [self = shared_from_this(), old = std::move(old)] {
    std::vector<Row> rows;
    rows.reserve(old.size());
    for (auto& [path, row] : old) rows.push_back(row);
    self->discardAndFill(rows, false);
  };
  // On the GUI thread at once: a reload right after would otherwise be painted beside the old
  // rows until the posted discard ran.
  if (QThread::currentThread() == QCoreApplication::instance()->thread()) return discard();
  runOnMain(std::move(discard));
}

bool SendQueue::allReady() const {
  for (auto& [path, row] : rows_.snapshot()) {
    auto bar = row ? row->barValueMax() : std::nullopt;
    if (!bar || bar->first != bar->second) return false;
  }
  return true;
}

}  // namespace zorv::app
