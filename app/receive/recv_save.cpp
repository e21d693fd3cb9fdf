/*
 * Takes received files and folders out of the receive folder to a place the user picks, or to
 * Downloads when there is no picker. A single save starts in saveOne and goes on in the dialog's
 * callback; saving the whole list walks the rows and gathers the outcomes in one batch. Either way
 * an entry is checked, then claimed in a set shared under a mutex, and the claim is released when
 * its move or copy has ended. A copied source is deleted only after no part of it reported a
 * failure, so a failed save leaves the entry in the list.
 */
#include "receive/recv_save.hpp"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include <QFile>
#include <QGuiApplication>
#include <QClipboard>
#include <QMessageBox>

#include "base/task_group.hpp"
#include "core/app.hpp"
#include "core/app_state.hpp"
#include "base/log.hpp"
#include "files/copy.hpp"
#include "widgets/dialogs.hpp"
#include "look/i18n.hpp"
#include "widgets/open_dialogs.hpp"
#include "widgets/progress.hpp"
#include "files/staging.hpp"
#include "files/storage.hpp"
#include "files/symlink.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link whose target is gone still counts as existing and its name as taken; stat
// would call that name free.
bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string savedAllTo() { return lp("Saved all files to"); }

// What a save tells the user.
constexpr const char* kSavedAsNotice = "{} exists: saved as {}";
constexpr const char* kBeingSaved = "{} is being saved already";
// Follows the entry's name and a colon in the batch report, so unlike the notice above it has no
// placeholder of its own.
constexpr const char* kBeingSavedReason = "is being saved already";
// Folder copies hand back just a bool, so the batch report can give no more than this general
// reason and points to the log.
constexpr const char* kNotAllCopied = "not all of it could be copied (see the log)";
constexpr const char* kSavedSome = "Saved {} of {} entries to {}; not saved: {}";
constexpr const char* kNotSaved = "{} not saved: {}";
// The chosen place refused the file (why), so it went to Downloads (where).
constexpr const char* kSavedElsewhere = "Not saved there ({}): saved to {} instead";
// Filled in this order: the name, why the chosen place refused it, why Downloads did.
constexpr const char* kNotSavedNorDownloads = "{} not saved ({}), nor into Downloads: {}";

std::string uriPath(const QUrl& uri) { return uri.path().toStdString(); }
std::string folderPath(const QUrl& folder) { return folder.isEmpty() ? std::string() : uriPath(folder); }

// Where save one points a user without file pickers: an outside file-manager app's page.
const std::string fileManagerPage = "https://files.zorv.example.org/";

// Waits for the copies a folder save started, and knows whether all of them went well.
struct CopyGroup : WaitGroup {
  // Atomic because callbacks of several copies and the task that started them may set it. It is
  // never set back: one failure is enough to keep the source.
  std::atomic<bool> failed{false};
};

}  // namespace

// Returns target itself when nothing has that name, else the first free numbered name beside it.
// The number goes before the last extension: "a.txt" gives "a (1).txt", then "a (2).txt", and
// "a.tar.gz" gives "a.tar (1).gz".
std::string freeSaveName(const std::string& target) {
  if (!lexists(target)) return target;
  fs::path p(target);
  std::string dir = p.parent_path().string(), base = p.filename().string();
  struct stat st {};
  bool folder = ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  size_t dot = base.rfind('.');
  std::string stem = base, ext;
  // A folder's dot is part of its name, so folder "v1.2" becomes "v1.2 (1)". A leading dot starts
  // no extension either: ".profile" becomes ".profile (1)", not " (1).profile".
  if (!folder && dot != std::string::npos && dot > 0) {
    stem = base.substr(0, dot);
    ext = base.substr(dot);
  }
  for (int n = 1;; ++n) {
    std::string candidate = joinPath(dir, fmt::format("{} ({}){}", stem, n, ext));
    if (!lexists(candidate)) return candidate;
  }
}

// Compares the cleaned paths as text, without touching the disk. A folder is not inside itself,
// since its own path lacks the separator that ends the prefix; claim tests equality apart for that
// reason, and saveAllEntry can pass a folder from the list without skipping it.
bool insideFolder(const std::string& path, const std::vector<std::string>& folders) {
  std::string p = cleanPath(path);
  for (const auto& f : folders) {
    std::string prefix = cleanPath(f);
    // Without the closing separator "recv/docs2" would count as inside "recv/docs".
    if (!prefix.ends_with(kPathSep)) prefix += kPathSep;
    if (p.starts_with(prefix)) return true;
  }
  return false;
}

// The saver has to be owned by a shared_ptr: its methods call weak_from_this and shared_from_this,
// and the latter throws on an object without such an owner.
std::shared_ptr<RecvSaver> RecvSaver::create(std::shared_ptr<RecvList> list, QWidget* window, Hooks hooks) {
  return std::shared_ptr<RecvSaver>(new RecvSaver(std::move(list), window, std::move(hooks)));
}

RecvSaver::RecvSaver(std::shared_ptr<RecvList> list, QWidget* window, Hooks hooks)
    : list_(std::move(list)), window_(window), hooks_(std::move(hooks)) {}

// Answers for the claimed path alone. A file inside a folder that is being saved gives false here,
// though claim would refuse it.
bool RecvSaver::saving(const std::string& path) const {
  std::lock_guard lock(mu_);
  return running_.contains(pathKey(path));
}

// Reserves path for one save. True means the caller must see that release is called on every way
// out; false means the user was told already and the caller must not release, since the claim
// belongs to another save.
bool RecvSaver::claim(const std::string& rawPath) {
  std::string path = pathKey(rawPath);
  {
    std::lock_guard lock(mu_);
    bool clash = false;
    // Overlap counts in both directions: with "recv/docs" claimed, "recv/docs/a.txt" is refused,
    // and with the file claimed the folder is. Otherwise one save could delete what the other is
    // still reading.
    for (const auto& r : running_) {
      if (r == path || insideFolder(path, {r}) || insideFolder(r, {path})) clash = true;
    }
    if (!clash) {
      running_.insert(path);
      return true;
    }
  }
  // Reached with the mutex already unlocked, so a toast hook that calls back into saving or claim
  // does not block on it.
  std::string text = lpf(kBeingSaved, recvRelName(list_->root(), path));
  LOG_ERROR("{}", text);
  if (hooks_.toast) hooks_.toast(QString::fromStdString(text));
  return false;
}

void RecvSaver::release(const std::string& path) {
  std::lock_guard lock(mu_);
  running_.erase(pathKey(path));
}

// insideRecvFolder accepts a path that is itself a link, because removing a link is harmless to
// its target. Saving one would read through it, so it is refused here. A path that no longer
// exists passes the link test and fails later, in the move or copy.
Result<> RecvSaver::saveable(const std::string& path) const {
  TRY(insideRecvFolder(list_->root(), path));
  std::error_code ec;
  if (fs::is_symlink(path, ec)) return Failf("{} is a link: not saved", path);
  return Ok();
}

void RecvSaver::renamedNotice(const std::string& wanted, const std::string& used) {
  std::string text = lpf(kSavedAsNotice, wanted, baseName(used));
  LOG_INFO("{}", text);
  if (hooks_.toast) hooks_.toast(QString::fromStdString(text));
}

// Sets the status only once the last row is gone; while entries remain, "Saved all" would be
// untrue.
void RecvSaver::emptyListLabel(const QUrl& folder) {
  if (!list_->rows().empty() || !hooks_.setStatus) return;
  std::string text = folder.isEmpty() ? savedAllTo() + " Download" : fmt::format("{} {}", savedAllTo(), folderPath(folder));
  hooks_.setStatus(QString::fromStdString(text));
}

// The checks come before the claim, so they can simply return. From the claim on, each way out has
// to end in release, a cancelled dialog included, or the entry could not be saved again while this
// saver lives.
void RecvSaver::saveOne(const std::string& path) {
  auto [row, ok] = load(list_->rows(), path);
  if (!ok) return;
  if (auto s = saveable(path); !s) {
    LOG_ERROR("{}", s.error());
    if (hooks_.toast) hooks_.toast(QString::fromStdString(s.error().text()));
    return;
  }
  if (!claim(path)) return;
  std::string rel = recvRelName(list_->root(), path);
  // An open dialog does not keep the saver alive. When the saver is gone the answer is dropped,
  // and the claims went with it.
  std::weak_ptr<RecvSaver> weak = weak_from_this();
  // A file below a subfolder also gets the folder dialog, because copyToFolder rebuilds its
  // relative path: "docs/a.txt" saved to "/out" lands at "/out/docs/a.txt". A file dialog would
  // keep just "a.txt".
  if (!asMobile() && (isLinkDir(path) || rel.find(kPathSep) != std::string::npos)) {
    ShowFolderOpen([weak, path, row](QUrl folder, std::optional<Error> err) {
      if (auto self = weak.lock()) self->folderChosen(path, row, folder, std::move(err));
    }, window_);
    return;
  }
  std::string name = baseName(path);
  if (noDialogs()) {
    // This error with an empty target means Downloads, and is not reported as a refusal. The save
    // is under way before the box appears, and open() does not wait for the box to be closed.
    saveDialogDone(path, row, "", Error(kFilePickerNotSupported));
    LOG_DEBUG("File picker not supported. {}", name);
    if (!fileManagerPage.empty()) {
      QGuiApplication::clipboard()->setText(QString::fromStdString(fileManagerPage));
      auto* box = new QMessageBox(QMessageBox::Information, QString::fromStdString(savedAllTo() + " Download"),
                                  QString::fromStdString("URL " + fileManagerPage +
                                                         " is already in the clipboard.\nInstall the app to avoid this message."),
                                  QMessageBox::Ok, window_);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
    }
    return;
  }
  newFileSave([weak, path, row](std::unique_ptr<QFile> writer, std::optional<Error> err) {
    auto self = weak.lock();
    if (!self) return;
    if (err && err->is(kSaveOntoItself)) {
      // The received file stays where it is, and so does its row.
      LOG_INFO("save {}: {}", path, *err);
      if (self->hooks_.toast) self->hooks_.toast(QString::fromStdString(err->text()));
      return self->release(path);
    }
    // Stays empty when the dialog gave neither a file nor an error, which saveDialogDone takes as
    // cancelled.
    std::string target;
    if (writer) {
      // The dialog asked before replacing a file; the empty file that opening made goes again
      // so that the move can take its place.
      target = writer->fileName().toStdString();
      writer->close();
      QFile::remove(writer->fileName());
    }
    self->saveDialogDone(path, row, target, std::move(err));
  }, window_, name, path);
}

void RecvSaver::folderChosen(const std::string& path, Row row, const QUrl& folder, std::optional<Error> err) {
  if (err) {
    LOG_ERROR("folder selection: {}", *err);
    return release(path);
  }
  if (folder.isEmpty()) {
    LOG_DEBUG("folder selection canceled");
    return release(path);
  }
  auto self = shared_from_this();
  // Holds the saver alive until the copy ends. The claim is released after the removal, so no
  // second save can start on an entry about to be deleted. If the removal fails, the status text
  // is left alone.
  auto done = [self, path, row, folder](bool ok) {
    if (ok && self->list_->removeEntry(path, row, true)) self->emptyListLabel(folder);
    self->release(path);
  };
  if (asMobile()) return copyToStorage(path, folder, row, done);
  copyToFolder(path, folder, row, done);
}

// Takes over the claim. An error sends the file on to Downloads, whereas an empty chosen without
// an error is a cancelled dialog and ends the save.
void RecvSaver::saveDialogDone(const std::string& path, Row row, const std::string& chosen, std::optional<Error> err) {
  // Why the chosen place took nothing: the file then goes to Downloads, and the user is told.
  std::optional<Error> refused;
  if (err) {
    LOG_ERROR("folder selection: {}", *err);
    if (err->is(kFilePickerNotSupported)) {
      if (hooks_.setStatus) hooks_.setStatus(QString::fromStdString(savedAllTo() + " Download"));
    } else {
      refused = err;
    }
  } else if (chosen.empty()) {
    LOG_DEBUG("folder selection canceled");
    return release(path);
  }
  std::string name = baseName(path);
  // Captures a bare this, so the callback of the later move or copy must not call it before its
  // weak pointer has been locked.
  auto tell = [this](const std::string& text) {
    LOG_ERROR("{}", text);
    if (hooks_.setStatus) hooks_.setStatus(QString::fromStdString(text));
    if (hooks_.toast) hooks_.toast(QString::fromStdString(text));
  };
  std::string target = chosen;
  std::string renamedFrom;
  // Only an error gets here without a target. A name in Downloads was confirmed by nobody, so a
  // taken one is numbered rather than replaced; a target from the dialog is used as it stands.
  if (target.empty()) {
    auto child = ChildDownload(name);
    if (!child) {
      LOG_ERROR("Downloads/{}: {}", name, child.error());
      if (refused) tell(lpf(kNotSavedNorDownloads, name, refused->text(), child.error().text()));
      return release(path);
    }
    target = uriPath(child->uri);
    std::string free = freeSaveName(target);
    if (free != target) renamedFrom = name;
    target = free;
  }
  if (asMobile()) {
    auto writer = fileWriter(fileURI(target));
    if (!writer) {
      LOG_ERROR("writer {}: {}", target, writer.error());
      return release(path);
    }
    auto self = shared_from_this();
    copyToUWCProgress(std::move(*writer), path, row, [self, path, row, target](std::optional<Error> e) {
      if (e) {
        LOG_ERROR("copy {} {}: {}", path, target, *e);
      } else {
        LOG_DEBUG("copy {} {}", path, target);
        (void)self->list_->removeEntry(path, row, true);
      }
      self->release(path);
    });
    return;
  }
  std::weak_ptr<RecvSaver> weak = weak_from_this();
  // Told once the move or copy has ended: only what happened.
  moveOrCopy(path, row, target, [weak, name, target, renamedFrom, refused, tell](std::optional<Error> e) {
    auto self = weak.lock();
    if (!self) return;
    std::string text;
    // With a refusal the user hears of either outcome, as the file is not where they asked for it.
    // Without one, success is silent unless Downloads needed another name.
    if (refused) {
      text = e ? lpf(kNotSavedNorDownloads, name, refused->text(), e->text())
               : lpf(kSavedElsewhere, refused->text(), target);
    } else if (e) {
      text = lpf(kNotSaved, name, e->text());
    } else {
      if (!renamedFrom.empty()) self->renamedNotice(renamedFrom, target);
      return;
    }
    tell(text);
  });
}

// Needs the caller's claim on path and releases it itself, before done is called. done runs on the
// calling thread when the rename works, otherwise from the callback of the copy.
void RecvSaver::moveOrCopy(const std::string& path, Row row, const std::string& target,
                           std::function<void(std::optional<Error>)> done) {
  auto self = shared_from_this();
  // A rename moves the file without copying its data, but fails between file systems, for one.
  // That is only a warning, because the copy below then does the work and the source is deleted
  // after it.
  if (auto r = Rename(path, target); r) {
    LOG_DEBUG("move {} {}", path, target);
    (void)list_->removeEntry(path, row, true);
    release(path);
    if (done) done(std::nullopt);
    return;
  } else {
    LOG_WARN("move {} {}: {}", path, target, r.error());
  }
  CopyFileProgress(path, target, row, [self, path, row, target, done](std::optional<Error> e) {
    if (e) {
      LOG_ERROR("copy {} {}: {}", path, target, *e);
      // The source is never deleted after a failed copy. With a done to report the failure the row
      // stays as well; without one just the row is dropped.
      if (!done) (void)self->list_->removeEntry(path, row, false);
    } else {
      LOG_DEBUG("copy {} {}", path, target);
      (void)self->list_->removeEntry(path, row, true);
    }
    self->release(path);
    if (done) done(e);
  });
}

// Copies a file or folder under its relative name and leaves the source to done, which gets true
// only when nothing failed or was skipped. An empty folder URL means Downloads. Failures before
// the task starts call done on the caller's thread, later outcomes on the task's.
void RecvSaver::copyToFolder(const std::string& path, const QUrl& folder, Row row, std::function<void(bool)> done) {
  std::string base = folderPath(folder);
  if (base.empty()) {
    auto d = DownloadDir();
    if (!d) {
      LOG_ERROR("DownloadDir: {}", d.error());
      return done(false);
    }
    base = uriPath(*d);
  }
  std::string rel = recvRelName(list_->root(), path);
  std::string dest = joinPath(base, rel);
  if (auto r = makeDirs(dirName(dest)); !r) {
    LOG_ERROR("MkdirAll {}: {}", dirName(dest), r.error());
    return done(false);
  }
  // For a folder the number goes on the folder itself: with "/out/docs" taken, everything lands in
  // "/out/docs (1)" instead of mixing with what is there.
  std::string free = freeSaveName(dest);
  bool renamed = free != dest;
  dest = free;
  auto self = shared_from_this();
  // Runs as a task because it waits for the copies it starts, and their callbacks could not be
  // waited for here without holding up the caller.
  zorvApp().tasks().Spawn([self, path, row, dest, rel, renamed, done = std::move(done)] {
    auto group = std::make_shared<CopyGroup>();
    const std::string& root = self->list_->root();
    auto step = [&](const QUrl& source, const std::string& target) -> Result<> {
      std::string src = uriPath(source);
      // A link inside a received folder would lead the copy to files elsewhere.
      if (auto s = self->saveable(src); !s) return std::unexpected(s.error());
      // A single file shows its progress on its own row. Files within a folder get a row each for
      // the length of their copy.
      Row fileRow = src == pathKey(path) ? row : self->list_->makeRecvRow(src, [&](FileRow& r) {
        r.setText(QString::fromStdString(recvRelName(root, src)));
      });
      // Counted before the copy starts, since a fast copy may end, and call Done, before
      // CopyFileProgress returns.
      group->Add();
      CopyFileProgress(src, target, fileRow, [self, group, src, target, fileRow, own = src == pathKey(path)](std::optional<Error> e) {
        if (e) {
          LOG_ERROR("copy {} {}: {}", src, target, *e);
          group->failed = true;
        } else {
          LOG_DEBUG("copy {} {}", src, target);
        }
        // Drops only the temporary row and keeps the file: the folder is deleted as a whole by
        // done, once all of it has been copied. The entry's own row is left to done too.
        if (!own) (void)self->list_->removeEntry(src, fileRow, false);
        group->Done();
      });
      return Ok();
    };
    auto report = copyFiles(fileURI(path), dest, step);
    if (!report) {
      group->failed = true;
      LOG_ERROR("copyFiles {}: {}", path, report.error());
    } else if (!report->whole()) {
      // Skipped parts are logged by the copy; the source stays so nothing is lost.
      group->failed = true;
      LOG_ERROR("copyFiles {}: {} entries not copied", path, report->skipped.size());
    }
    // done may delete the source, so it must not run while a copy is still reading from it.
    group->Wait();
    if (renamed && !group->failed) self->renamedNotice(rel, dest);
    done(!group->failed);
  });
}

// Counterpart of copyToFolder that writes through a writer opened for each file. One file failing
// does not stop the others, but it makes done receive false, so the source stays complete.
void RecvSaver::copyToStorage(const std::string& path, const QUrl& folder, Row row, std::function<void(bool)> done) {
  std::vector<std::string> files = isLinkDir(path) ? lsr2(path) : std::vector<std::string>{path};
  if (files.empty()) return done(true);
  auto self = shared_from_this();
  zorvApp().tasks().Spawn([self, path, folder, row, files, done = std::move(done)] {
    auto group = std::make_shared<CopyGroup>();
    const std::string& root = self->list_->root();
    for (const auto& file : files) {
      std::string name = recvRelName(root, file);
      if (auto s = self->saveable(file); !s) {
        LOG_ERROR("{}", s.error());
        group->failed = true;
        continue;
      }
      auto target = folder.isEmpty() ? ChildDownload(name) : ChildTreeNested(folder, name);
      if (!target) {
        LOG_ERROR("{}: {}", name, target.error());
        group->failed = true;
        continue;
      }
      QUrl uri = target->uri;
      // Here each file is numbered by itself, not the folder: if only "docs/a.txt" is taken, that
      // one becomes "docs/a (1).txt" and its neighbours keep their names.
      std::string free = freeSaveName(uriPath(uri));
      bool renamed = free != uriPath(uri);
      uri = fileURI(free);
      auto writer = fileWriter(uri);
      if (!writer) {
        target->release();
        LOG_ERROR("writer {}: {}", uri.toString().toStdString(), writer.error());
        group->failed = true;
        continue;
      }
      group->Add();
      bool own = pathKey(file) == pathKey(path);
      Row fileRow = own ? row : self->list_->makeRecvRow(file, [&](FileRow& r) {
        r.setText(QString::fromStdString(name));
      });
      copyToUWCProgress(std::move(*writer), file, fileRow,
                        [self, group, file, uri, fileRow, own, name, renamed,
                         release = target->release](std::optional<Error> e) {
                          // Called when the copy has ended, whether or not it went well; a file
                          // whose writer did not open never gets this far and has its release
                          // called above.
                          if (release) release();
                          if (e) {
                            group->failed = true;
                            LOG_ERROR("copy {} {}: {}", file, uri.toString().toStdString(), *e);
                          } else {
                            LOG_DEBUG("copy {} {}", file, uri.toString().toStdString());
                            if (renamed) self->renamedNotice(name, uriPath(uri));
                          }
                          if (!own) (void)self->list_->removeEntry(file, fileRow, false);
                          group->Done();
                        });
    }
    group->Wait();
    done(!group->failed);
  });
}

struct RecvSaver::SaveAllBatch {
  std::mutex mu;
  // Without this extra share a quick first entry would bring the count to 0 and report before the
  // second had started. With it the count goes 1, 2, back to 1, and reaches 0 only after the walk
  // has given up its share.
  int pending = 1;  // the walk over the list itself, until every entry has started
  int saved = 0;
  std::vector<std::string> failed;
  QUrl folder;
};

void RecvSaver::saveAll() {
  if (list_->rows().empty()) {
    LOG_ERROR("no files to save");
    if (hooks_.toast) hooks_.toast(QStringLiteral("no files to save"));
    return;
  }
  if (noDialogs()) {
    saveAllStep(QUrl(), Error("folder picker not supported"));
    return;
  }
  std::weak_ptr<RecvSaver> weak = weak_from_this();
  ShowFolderOpen([weak](QUrl folder, std::optional<Error> err) {
    if (auto self = weak.lock()) self->saveAllStep(folder, std::move(err));
  }, window_);
}

void RecvSaver::saveAllToDownloads() {
  if (list_->rows().empty()) return;
  LOG_DEBUG("save all to Downloads");
  saveAllInto(QUrl());
}

// A reason does not stop the save: with the empty folder that comes along it means Downloads. An
// empty folder without a reason is a cancelled dialog.
void RecvSaver::saveAllStep(const QUrl& folder, std::optional<Error> reason) {
  if (reason) {
    LOG_ERROR("folder selection: {}", *reason);
  } else if (folder.isEmpty()) {
    LOG_DEBUG("folder selection canceled");
    return;
  }
  saveAllInto(folder);
}

// Called with the batch's mutex held. The total is the sum of both outcomes: 3 saved and 2 failed
// read as "Saved 3 of 5 entries".
void RecvSaver::saveAllReport(const QUrl& folder, int saved, const std::vector<std::string>& failed) {
  std::string where = folder.isEmpty() ? std::string("Download") : folderPath(folder);
  if (failed.empty()) {
    if (hooks_.setStatus) hooks_.setStatus(QString::fromStdString(fmt::format("{} {}", savedAllTo(), where)));
    return;
  }
  // What was not saved stays in the list; the user is told what and why.
  std::string text = lpf(kSavedSome, saved, saved + failed.size(), where, fmt::join(failed, "; "));
  LOG_ERROR("{}", text);
  if (hooks_.setStatus) hooks_.setStatus(QString::fromStdString(text));
  if (hooks_.toast) hooks_.toast(QString::fromStdString(text));
}

void RecvSaver::saveAllInto(const QUrl& folder) {
  // All folders are collected before any entry starts, so a file listed ahead of its folder is
  // still recognised as part of it. Both passes go over snapshots, because finished entries drop
  // their rows during the walk.
  std::vector<std::string> folders;
  for (auto& [path, row] : list_->rows().snapshot()) {
    if (isLinkDir(path)) folders.push_back(path);
  }
  auto batch = std::make_shared<SaveAllBatch>();
  batch->folder = folder;
  for (auto& [path, row] : list_->rows().snapshot()) saveAllEntry(path, row, folder, folders, batch);
  std::lock_guard lock(batch->mu);
  // Either this or the last entry's callback brings the count to 0, so exactly one of them
  // reports.
  if (--batch->pending == 0) saveAllReport(folder, batch->saved, batch->failed);
}

// Starts one entry of the batch. An entry that is not skipped is counted once and must reach ended
// once, on every path, or the report would never come.
void RecvSaver::saveAllEntry(const std::string& path, Row row, const QUrl& folder, const std::vector<std::string>& folders,
                             const std::shared_ptr<SaveAllBatch>& batch) {
  if (insideFolder(path, folders)) return;  // its folder's copy carries it
  std::string rel = recvRelName(list_->root(), path);
  {
    std::lock_guard lock(batch->mu);
    ++batch->pending;
  }
  std::weak_ptr<RecvSaver> weak = weak_from_this();
  // Called once per entry, from whichever thread ends it; the report goes to the GUI thread.
  auto ended = [weak, batch, rel](std::optional<Error> err) {
    std::lock_guard lock(batch->mu);
    if (err) {
      batch->failed.push_back(fmt::format("{}: {}", rel, err->text()));
    } else {
      ++batch->saved;
    }
    // An entry that ends during the walk, as a refusal or a quick rename does, cannot bring this
    // to 0, because the walk still holds its own share.
    if (--batch->pending > 0) return;
    runOnMain([weak, batch] {
      std::lock_guard inner(batch->mu);
      if (auto self = weak.lock()) self->saveAllReport(batch->folder, batch->saved, batch->failed);
    });
  };
  if (auto s = saveable(path); !s) {
    LOG_ERROR("{}", s.error());
    return ended(s.error());
  }
  // Ends without release: the claim belongs to the save already running, and dropping it would let
  // a third one in.
  if (!claim(path)) return ended(Error(lp(kBeingSavedReason)));
  auto self = shared_from_this();
  // The entry is removed and released before it is counted, so by the time of the report the saved
  // entries have had their removal.
  auto folderDone = [self, path, row, ended](bool ok) {
    if (ok) (void)self->list_->removeEntry(path, row, true);
    self->release(path);
    ended(ok ? std::nullopt : std::optional<Error>(Error(lp(kNotAllCopied))));
  };
  bool isFolder = isLinkDir(path);
  if (asMobile()) return copyToStorage(path, folder, row, folderDone);
  if (isFolder) return copyToFolder(path, folder, row, folderDone);
  auto target = folder.isEmpty() ? ChildDownload(rel) : Child(folder, rel);
  if (!target) {
    LOG_ERROR("{}: {}", rel, target.error());
    release(path);
    return ended(target.error());
  }
  std::string dest = uriPath(target->uri);
  struct stat st {};
  // Catches a file that has vanished before makeDirs would leave empty folders at the destination.
  if (::stat(path.c_str(), &st) != 0) {
    Error e(fmt::format("stat {}: {}", path, std::strerror(errno)));
    LOG_ERROR("{}", e);
    release(path);
    return ended(e);
  }
  if (auto r = makeDirs(dirName(dest)); !r) {
    LOG_ERROR("MkdirAll {}: {}", dirName(dest), r.error());
    release(path);
    return ended(r.error());
  }
  std::string free = freeSaveName(dest);
  if (free == dest) return moveOrCopy(path, row, free, ended);
  // The other name is told only once the file is there under it.
  moveOrCopy(path, row, free, [weak, rel, free, ended](std::optional<Error> err) {
    if (auto self = weak.lock(); self && !err) self->renamedNotice(rel, free);
    ended(std::move(err));
  });
}

}  // namespace zorv::app
