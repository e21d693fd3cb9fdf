/*
 * Keeps one row per path key in rows_ and shows the rows a page at a time: box_ lays out the first
 * ones and the rest wait in stash_. reloadQueue compares the staging folder with the rows, adding
 * through makeRow and removing through removeEntry. Removal may start on a worker, so it changes
 * the disk and rows_ where it is called and leaves widget work to runOnMain. There discard takes
 * the widget away, fillShown moves waiting rows up and refreshView tells the listener.
 */
#include "send_queue.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include <QLabel>
#include <QVBoxLayout>

#include "app_state.hpp"
#include "base/log.hpp"
#include "progress.hpp"
#include "staging.hpp"
#include "symlink.hpp"
#include "theme.hpp"

namespace zorv::app {
namespace {

constexpr char kSep = std::filesystem::path::preferred_separator;

std::mutex recvReadyMu;
std::function<bool()>& recvReadySlot() {
  static std::function<bool()> fn;
  return fn;
}

bool existsFollow(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

StagingSelector currentStaging() { return stagingUnder(stagingDir()); }

// A row deletes a staging entry when its path is a copy, a file of a copied folder or a text
// item; a link or a path outside the folder only leaves the queue.
bool deletesEntry(const std::string& path) { return isCached(stagingDir(), path) && !Readlink(path); }

}  // namespace

// The installed function runs with recvReadyMu held, so it must not call recvReady or setRecvReady
// itself: the mutex is not recursive.
bool recvReady() {
  std::lock_guard lock(recvReadyMu);
  return !recvReadySlot() || recvReadySlot()();
}

void setRecvReady(std::function<bool()> fn) {
  std::lock_guard lock(recvReadyMu);
  recvReadySlot() = std::move(fn);
}

std::shared_ptr<SendQueue> SendQueue::create(QWidget* container) {
  return std::shared_ptr<SendQueue>(new SendQueue(container));
}

SendQueue::SendQueue(QWidget* container)
    : container_(container), box_(new QVBoxLayout(container)), stash_(new QWidget(container)) {
  box_->setContentsMargins(0, 0, 0, 0);
  box_->setAlignment(Qt::AlignTop);
  stash_->setObjectName("sendQueueStash");
  stash_->hide();
}

// The path is looked up by its pathKey form, so two spellings with the same key share one row. A
// directory gets a trailing separator and size 0; a path that cannot be statted also keeps size 0
// but still gets its row.
Row SendQueue::makeRow(const std::string& rawPath, const Init& init) {
  std::string path = pathKey(rawPath);
  if (rows_.contains(path)) return {};
  std::string name = baseName(path);
  double size = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (isLinkDir(path)) {
      name += kSep;
    } else {
      size = static_cast<double>(st.st_size);
    }
  }
  FileRow* row = newFileRow(QString::fromStdString(name));
  row->setObjectName("queueRow");
  // The check above only saves building a widget; this one decides, since rows_ may have gained
  // the key in between.
  if (!rows_.loadOrStore(path, row)) {
    delete row;
    return {};
  }
  // The button holds the queue weakly: a strong pointer in a widget's callback would keep the
  // queue alive as long as the row.
  std::weak_ptr<SendQueue> weak = weak_from_this();
  Row guard(row);
  button(row, false, 0, [&](TapButton* b) {
    b->setIcon(themeIcon(deletesEntry(path) ? "contentRemove" : "moreHorizontal"));
    b->onTapped = [weak, path, guard] {
      if (auto q = weak.lock()) q->removeEntry(path, guard, true);
    };
  });
  // The order of objects() matters here: button first, bar second, name label last.
  auto* b = qobject_cast<TapButton*>(row->objects()[0].data());
  auto* progress = qobject_cast<ProgressBar*>(row->objects()[1].data());
  auto* text = qobject_cast<QLabel*>(row->objects().back().data());
  // Bars of one width and names after them read as a column.
  progress->setFixedWidth(120);
  text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setSizes(progress, size);
  if (init) init(b, progress, text);
  // A non-empty stash also sends the row there, even if the box has room for the moment, because a
  // new row must not overtake those already waiting. With 200 rows shown and the limit at 200, the
  // 201st is stashed.
  if (container_ && (box_->count() >= shownLimit_ || !stashed_.empty())) {
    row->setParent(stash_);
    stashed_.push_back(row);
  } else if (container_) {
    box_->addWidget(row);
  } else {
    row->deleteLater();
  }
  refreshView();
  return row;
}

// Only the call that finds pending_ empty posts a hand-off; later ones just append until it runs.
// Three calls before then give one hand-off that runs three functions in the order offered.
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
      // Taken out under the lock but run without it, so a function may call batch again; that call
      // finds pending_ empty and posts a new hand-off.
      std::lock_guard lock(self->batchMu_);
      work.swap(self->pending_);
    }
    for (auto& f : work) f();
  });
}

// Raises the limit by one page, from 200 to 400 at the first call, and keeps it there until
// clearQueue(false) resets it.
void SendQueue::showMore() {
  shownLimit_ += kRowPage;
  fillShown();
}

// Rows that left make room for waiting ones, in queue order.
void SendQueue::fillShown() {
  if (!container_) return;
  while (box_->count() < shownLimit_ && !stashed_.empty()) {
    Row row = stashed_.front();
    stashed_.pop_front();
    // discard leaves its row's entry in stashed_; the lost parent, or an empty Row, marks it as
    // one to skip.
    if (!row || row->parentWidget() != stash_) continue;
    box_->addWidget(row);
    row->show();
  }
}

void SendQueue::discard(Row row) {
  if (!row) return;
  box_->removeWidget(row);
  row->hide();
  row->setParent(nullptr);  // out of the stash too, so it is never shown again
  row->deleteLater();
}

void SendQueue::refreshView() {
  if (refreshSendView) refreshSendView();
}

void SendQueue::dropRow(Row row) {
  runOnMain([self = shared_from_this(), row] {
    self->discard(row);
    self->fillShown();
    self->refreshView();
  });
}

// Works out which staging entry stands for the path, deletes it, then drops the row. If the
// deletion fails, the row stays, since the entry may still be there. If there is nothing to
// delete, just the row goes.
void SendQueue::removeEntry(const std::string& rawPath, Row row, bool del) {
  std::string path = pathKey(rawPath);
  auto drop = [&] {
    Row r = row ? row : rows_.load(path);
    // With no row given and the key unknown, there is nothing to drop and no refresh is posted.
    if (!r && !rows_.contains(path)) return;
    rows_.erase(path);
    dropRow(r);
  };
  if (!del) return drop();
  bool folder = isLinkDir(path);
  std::string entry = path;
  bool deletable = true;
  // A path outside the staging folder is queued through a link inside it, so the link is what gets
  // deleted, never the target. If no link leads to the path, the row alone is dropped.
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
  // stat follows links and fails on one whose target is gone; the is_symlink test still finds such
  // a link, so it can be deleted.
  bool present = existsFollow(entry) || std::filesystem::is_symlink(entry, lec);
  if (!present || !deletable) return drop();
  const char* kind = folder ? "dir" : "file";
  std::vector<std::string> gone;
  // Listed before the deletion, as nothing is left to list afterwards. Removing folder a that
  // holds a/b gathers both, so the row of a/b goes too.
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
    // Walks a snapshot, so erasing from rows_ inside the loop does not disturb the iteration.
    for (auto& [key, r] : self->rows_.snapshot()) {
      if (!keys.contains(key)) continue;
      LOG_DEBUG("remove {}", key);
      self->rows_.erase(key);
      self->discard(r);
    }
    self->discard(row);
    self->fillShown();
    self->refreshView();
  });
}

// Rows are added first, then those missing from the listing are checked. makeRow ignores paths
// that already have a row, so the display text is set on new rows only.
void SendQueue::reloadQueue() {
  auto listing = lsr(stagingDir());
  ReloadPlan plan = planReload(ListKind::Send, listing.paths, listing.names);
  std::unordered_set<std::string> present, zipped(plan.zipped.begin(), plan.zipped.end());
  for (const auto& p : plan.present) {
    present.insert(pathKey(p.path));
    QString display = QString::fromStdString(p.display);
    makeRow(p.path, [display](TapButton* b, ProgressBar*, QLabel* l) {
      b->show();
      l->setText(display);
      l->update();
    });
  }
  for (auto& [path, row] : rows_.snapshot()) {
    if (present.contains(path)) continue;
    // Paths the plan calls zipped are deleted from staging along with their rows, even though they
    // still exist.
    if (zipped.contains(path)) {
      LOG_DEBUG("removeEntry zipped {}", path);
      removeEntry(path, row, true);
      continue;
    }
    struct stat st {};
    // A path that is not listed but still exists keeps its row, as a file outside the staging
    // folder can.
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
  // rows_ is emptied at once, while the widgets go in the hand-off below, so a path can be queued
  // again before its old row has left the screen.
  rows_.clear();
  runOnMain([self = shared_from_this(), old = std::move(old)] {
    for (auto& [path, row] : old) self->discard(row);
    self->shownLimit_ = kRowPage;
    self->fillShown();
  });
}

// An empty queue counts as ready. A missing row, or one with fewer than two objects and so no bar,
// counts as not ready.
bool SendQueue::allReady() const {
  bool ready = true;
  for (auto& [path, row] : rows_.snapshot()) {
    if (!row || row->objects().size() < 2) return false;
    bar(row, false, [&](ProgressBar* b) { ready = ready && b->value() == b->max(); });
    if (!ready) return false;
  }
  return true;
}

}  // namespace zorv::app
