#include "receive/recv_list.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QThread>
#include <QVBoxLayout>

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "base/log.hpp"
#include "core/do_monitor.hpp"
#include "prefs/prefs.hpp"
#include "widgets/progress.hpp"
#include "codes/qr_panel.hpp"
#include "files/staging.hpp"
#include "files/symlink.hpp"
#include "look/theme.hpp"
#include "widgets/transfer_list_delegate.hpp"
#include "web/chat.hpp"
#include "zorv/chunks.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;

// Text items larger than this are received files that only happen to have such a name.
constexpr std::uintmax_t kMaxTextItem = 1 << 20;

bool onGUIThread() { return qApp && QThread::currentThread() == qApp->thread(); }

// Runs fn on the GUI thread and waits for it; gives up when the application context ends (the
// GUI thread may be shutting down and never run it).
void callOnGUI(const std::function<void()>& fn) {
  if (onGUIThread()) return fn();
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto w = std::make_shared<Wait>();
  runOnMain([w, fn] {
    fn();
    std::lock_guard lock(w->mu);
    w->done = true;
    w->cv.notify_all();
  });
  std::unique_lock lock(w->mu);
  while (!w->done && !appCtx()->Done()) w->cv.wait_for(lock, std::chrono::milliseconds(50));
}

bool existsNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool isFolderNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> textItem(const std::string& path, const std::string& name) {
  if (!validHash(path, "")) return std::nullopt;  // the name's shape alone
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  auto size = fs::file_size(path, ec);
  if (ec || size > kMaxTextItem) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string content = ss.str();
  // validHash takes empty content for a shape test, so the empty text has its own name check.
  bool matches = content.empty() ? baseName(name) == hashToFilename("") : validHash(name, content);
  if (!matches) return std::nullopt;
  return content;
}

}  // namespace

std::string recvPath(const std::vector<std::string>& parts) {
  fs::path p = fs::path(storageRoot()) / "recv";
  for (const auto& part : parts) p /= part;
  return cleanPath(p.string());
}

std::string recvRelName(const std::string& root, const std::string& path) {
  std::string rel = fs::path(cleanPath(path)).lexically_relative(cleanPath(root)).string();
  if (rel.empty() || rel == "." || rel.starts_with("..")) return baseName(path);
  return rel;
}

Result<> insideRecvFolder(const std::string& root, const std::string& path) {
  std::error_code ec;
  std::string lexRoot = cleanPath(fs::absolute(root, ec).string());
  std::string lexPath = cleanPath(fs::absolute(path, ec).string());
  if (ec || !lexPath.starts_with(lexRoot + kPathSep) || lexPath.size() <= lexRoot.size() + 1) {
    return Failf("{} is outside the receive folder", path);
  }
  // Every element between the folder and the entry's parent must be a real folder: through a
  // link, a removal or a move would reach whatever the link points at.
  fs::path realRoot = fs::canonical(lexRoot, ec);
  if (ec) return Failf("{}: {}", root, ec.message());
  fs::path parent = fs::path(lexPath).parent_path();
  fs::path expected = realRoot / fs::path(parent).lexically_relative(lexRoot);
  fs::path realParent = fs::canonical(parent, ec);
  if (ec) return Failf("{}: {}", parent.string(), ec.message());
  if (cleanPath(realParent.string()) != cleanPath(expected.string())) {
    return Failf("{} lies behind a link out of the receive folder", path);
  }
  return Ok();
}

std::set<std::string> partialSet(const std::string& text) {
  std::set<std::string> out;
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    if (end > start) out.insert(pathKey(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::string partialText(const std::set<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : "\n") + p;
  return out;
}

std::shared_ptr<RecvList> RecvList::create(QWidget* container, std::string root, std::string deleteFile) {
  return std::shared_ptr<RecvList>(new RecvList(container, std::move(root), std::move(deleteFile)));
}

RecvList::RecvList(QWidget* container, std::string root, std::string deleteFile)
    : container_(container), root_(std::move(root)), partials_(partialSet(deleteFile)) {
  if (container) {
    model_ = new TransferListModel(container);
    attachTransferList(container, model_, true);
  }
  showText = [](const std::string& text) {
    if (QR* panel = qrPanel()) panel->showTextDialog(text);
  };
}

Row RecvList::makeRecvRow(const std::string& path, const Init& init) {
  Row out;
  callOnGUI([&] { out = makeRowOnGUI(path, init, nullptr); });
  return out;
}

std::vector<Row> RecvList::makeRecvRows(const std::vector<RowRequest>& requests) {
  std::vector<Row> out;
  callOnGUI([&] {
    out.reserve(requests.size());
    QPointer<TransferListModel> model = model_;
    if (model) model->hold();
    for (const auto& r : requests) {
      RowState state{r.label, false, r.size};
      out.push_back(makeRowOnGUI(r.path, {}, &state, false));
    }
    if (model) model->release();
    refreshRecvList();
  });
  return out;
}

const QIcon& RecvList::icon(std::optional<QIcon>& slot, const char* name) {
  if (!slot) slot = themeIcon(name);
  return *slot;
}

Row RecvList::makeRowOnGUI(const std::string& rawPath, const Init& init, const RowState* state, bool refresh) {
  std::string path = pathKey(rawPath);
  auto apply = [&](FileRow* r) {
    if (init) return init(*r);
    bool buttons = state ? state->buttons : true;
    r->setActionVisible(buttons);
    r->setSecondVisible(buttons);
    if (!state) return;
    r->setText(state->label);
    if (state->size) r->setSizes(*state->size, 0);
  };
  Row existing = rows_.load(path);
  bool reusable = existing && existing->hasSecondButton();
  if (reusable && !(settling_ && state && !state->size)) {
    apply(existing);
    return existing;
  }
  std::string name = baseName(path);
  double size = 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      name += kPathSep;
    } else {
      size = static_cast<double>(st.st_size);
    }
  }
  auto text = textItem(path, name);
  // After a receive the row made while the file arrived stays (making 20,000 rows again took
  // seconds) and gets what a new row would have: the full bar, both buttons, the label. A text
  // item gets a new row: its second button copies instead of saving.
  if (reusable && !text && !textRows_.contains(path)) {
    apply(existing);
    existing->setSizes(size);
    return existing;
  }
  if (text) {
    textRows_.insert(path);
  } else {
    textRows_.erase(path);
  }
  FileRow* row = newFileRow(QString::fromStdString(name), true);
  row->setObjectName("recvRow");
  row->setButtonNames("recvRemove", text ? "recvCopy" : "recvSave");
  Row guard(row);
  std::weak_ptr<RecvList> weak = weak_from_this();
  row->setAction(icon(removeIcon_, "contentRemove"), [weak, path, guard] {
    if (auto l = weak.lock()) (void)l->removeEntry(path, guard, true);
  });
  row->setSecondAction(text ? icon(copyIcon_, "contentCopy") : icon(saveIcon_, "documentSave"), [weak, path, guard,
                                                                                                  text] {
    auto l = weak.lock();
    if (!l) return;
    if (text) {
      if (l->showText) l->showText(*text);
      return;
    }
    if (l->save_) l->save_(path, guard);
  });
  if (Row old = rows_.load(path); old && model_) model_->discard({old});
  rows_.erase(path);
  rows_.loadOrStore(path, guard);
  row->setSizes(size);
  apply(row);
  if (model_) {
    model_->append(row);
  } else {
    row->deleteLater();  // the tab is gone
  }
  if (refresh) refreshRecvList();
  return guard;
}

void RecvList::dropRows(std::vector<Row> rows) {
  {
    std::lock_guard lock(dropMu_);
    bool first = dropping_.empty();
    dropping_.insert(dropping_.end(), rows.begin(), rows.end());
    if (!first) return;
  }
  runOnMain([self = shared_from_this()] {
    std::vector<Row> gone;
    {
      std::lock_guard lock(self->dropMu_);
      gone.swap(self->dropping_);
    }
    // One pass over the list for any number of rows (emptying 20,000 rows one search at a time
    // took minutes).
    if (self->model_) self->model_->discard(gone);
    self->refreshRecvList();
  });
}

Result<> RecvList::removeEntry(const std::string& rawPath, Row row, bool del) {
  std::string path = pathKey(rawPath);
  if (del && existsNoFollow(path)) {
    if (auto ok = insideRecvFolder(root_, path); !ok) {
      LOG_ERROR("remove {}: {}", path, ok.error());
      return ok;
    }
    // A link is removed as a link (lstat, remove_all): never what it points at.
    bool folder = isFolderNoFollow(path);
    const char* kind = isLinkDir(path) ? "dir" : "file";
    std::vector<std::string> gone{path};
    if (isLinkDir(path)) {
      auto below = lsr2(path);
      gone.insert(gone.end(), below.begin(), below.end());
      LOG_DEBUG("remove dirs {}", fmt::join(gone, " "));
    }
    std::error_code ec;
    if (folder) {
      fs::remove_all(path, ec);
    } else {
      fs::remove(path, ec);
    }
    if (ec) {
      LOG_ERROR("remove {} {}: {}", kind, path, ec.message());
      return Failf("remove {} {}: {}", kind, path, ec.message());
    }
    LOG_DEBUG("remove {} {}", kind, path);
    if (gone.size() > 1 || std::string_view(kind) == "dir") {
      std::unordered_set<std::string> keys;
      for (const auto& g : gone) keys.insert(pathKey(g));
      std::vector<Row> dropped;
      std::string below = path + kPathSep;
      for (auto& [key, r] : rows_.snapshot()) {
        if (!keys.contains(key) && !key.starts_with(below)) continue;
        LOG_DEBUG("remove {}", key);
        rows_.erase(key);
        dropped.push_back(r);
      }
      if (row) dropped.push_back(row);
      dropRows(std::move(dropped));
      return Ok();
    }
  }
  Row r = row ? row : rows_.load(path);
  if (!r && !rows_.contains(path)) return Ok();
  rows_.erase(path);
  dropRows({r});
  return Ok();
}

void RecvList::clearRecvList(bool del) {
  if (del) {
    forEachFileEntry(rows_, [&](const std::string& path, Row row) { (void)removeEntry(path, row, true); });
    return;
  }
  auto old = rows_.snapshot();
  rows_.clear();
  std::vector<Row> rows;
  for (auto& [path, r] : old) rows.push_back(r);
  dropRows(std::move(rows));
}

bool RecvList::allComplete() const {
  for (auto& [path, row] : rows_.snapshot()) {
    auto bar = row ? row->barValueMax() : std::nullopt;
    if (!bar || bar->first != bar->second) return false;
  }
  return true;
}

void RecvList::refreshRecvList() {
  QPointer<QWidget> c = container_;
  Bounce(doMonitor(), [c] {
    if (c) c->update();
    web::broadcastRefresh();
  });
}

void RecvList::rescanRecv() {
  // The file an earlier receive stopped in stays for a resume (the next receive of it fetches
  // only what is missing, as after a crash) and is listed as incomplete: no save. Its mark goes
  // with the file.
  size_t marked = partials_.size();
  std::erase_if(partials_, [](const std::string& p) { return !existsNoFollow(p); });
  // A rescan is no press of the user's: the log alone tells when the write fails.
  if (partials_.size() != marked) reportUnstored(nullptr, prefs().set(pref::deleteFile, partialText(partials_)));

  auto listing = lsr(root_);
  // The listing names a link by what it points at; a row is keyed by the entry in the receive
  // folder (the link itself, or the path through it), so removing it never leaves the folder.
  for (size_t i = 0; i < listing.paths.size() && i < listing.names.size(); ++i) {
    if (!listing.names[i].empty()) listing.paths[i] = joinPath(root_, listing.names[i]);
  }
  ReloadPlan plan = planReload(ListKind::Recv, listing.paths, listing.names);
  std::unordered_set<std::string> present, zipped(plan.zipped.begin(), plan.zipped.end());
  {
    QPointer<TransferListModel> model = model_;
    if (model) model->hold();
    for (const auto& p : plan.present) {
      std::string key = pathKey(p.path);
      present.insert(key);
      if (partials_.contains(key)) {
        // Just after the receive that left it, its row keeps its real bar; it can be removed at
        // once (on a full disk that is what frees the space), and not saved: it is not whole.
        Row kept = settling_ ? rows_.load(key) : Row();
        if (kept) {
          kept->setActionVisible(true);
          kept->setSecondVisible(false);
          measured_.insert(key);
          continue;
        }
        measurePartial(key, makeRowOnGUI(p.path, incompleteRow, nullptr, false));
        continue;
      }
      RowState state{QString::fromStdString(p.display), true, std::nullopt};
      makeRowOnGUI(p.path, {}, &state, false);
    }
    if (model) model->release();
  }
  refreshRecvList();
  // Archive folders the engine unpacked in this receive, outside forward mode.
  std::set<std::string> ours = forwardMode().load() ? std::set<std::string>{} : unpacked();
  for (auto& [path, row] : rows_.snapshot()) {
    if (present.contains(path)) continue;
    if (zipped.contains(path)) {
      // After a receive only the row goes, as when the list was emptied before the rescan.
      bool unpackedHere = ours.contains(path) && !settling_;
      LOG_DEBUG("removeEntry zipped {}", path);
      (void)removeEntry(path, row, unpackedHere);
      continue;
    }
    if (hiddenEntry(ListKind::Recv, baseName(path), path)) {
      LOG_DEBUG("removeEntry part {}", path);
      (void)removeEntry(path, row, false);
      continue;
    }
    if (!existsNoFollow(path)) {
      LOG_DEBUG("removeEntry {}: {}", path, std::strerror(ENOENT));
      (void)removeEntry(path, row, false);
    }
  }
  web::broadcastRefresh();
}

void RecvList::incompleteRow(FileRow& row) {
  row.setActionVisible(true);
  row.setSecondVisible(false);
  if (auto bar = row.barValueMax(); bar && bar->first >= bar->second) row.setValue(0);
}

void RecvList::measurePartial(const std::string& key, Row row) {
  if (!row || !measured_.insert(key).second) return;
  auto bar = row->barValueMax();
  if (!bar || bar->first > 0) return;
  auto size = static_cast<int64_t>(bar->second);
  zorvApp().tasks().Spawn([key, row, size] {
    int64_t missing = ChunkBytes(ExpandChunkRanges(MissingChunks(key, size, kChunkSize)), size);
    // A file marked partial is not whole, whatever its blocks hold.
    double held = static_cast<double>(std::clamp<int64_t>(size - missing, 0, std::max<int64_t>(size - 1, 0)));
    runOnMain([row, held] {
      if (row) row->setValue(held);
    });
  });
}

void RecvList::settleAfterReceive() {
  // The file a failed or cancelled receive stopped in keeps the row it had (its real bar, no
  // save): it is not whole.
  partials_ = partialSet(prefs().get(pref::deleteFile));
  settling_ = true;
  rescanRecv();
  settling_ = false;
}

void RecvList::beginUnpack(const std::vector<std::string>& archives) {
  std::lock_guard lock(unpackMu_);
  archiveFolders_.clear();
  before_.clear();
  unpacked_.clear();
  for (const auto& a : archives) {
    std::string folder = pathKey(a.substr(0, a.size() - 4));
    archiveFolders_.push_back(folder);
    for (auto& p : lsr2(folder)) before_.insert(pathKey(p));
  }
}

void RecvList::endUnpack() {
  std::lock_guard lock(unpackMu_);
  for (const auto& folder : archiveFolders_) {
    if (!isFolderNoFollow(folder)) continue;
    for (auto& p : lsr2(folder)) {
      std::string key = pathKey(p);
      if (!before_.contains(key)) unpacked_.insert(key);
    }
  }
}

std::set<std::string> RecvList::unpacked() const {
  std::lock_guard lock(unpackMu_);
  return unpacked_;
}

}  // namespace zorv::app
