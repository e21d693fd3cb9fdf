/*
 * Turns picked, dropped, pasted and piped input into entries of the staging folder and rows of the
 * queue. A path is checked against the send and receive folders, an old entry of its name is
 * removed, and a link is tried; if that fails, a worker copies the data. Wait groups count the
 * copies still running, so a tree or a batch of paths rebuilds the queue only after its last copy
 * has ended. Widgets are held by guarded pointers and changed on the GUI thread, since a worker
 * can outlive them.
 */
#include "send/send_adders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "base/log.hpp"
#include "base/system.hpp"
#include "files/copy.hpp"
#include "files/files.hpp"
#include "look/i18n.hpp"
#include "widgets/open_dialogs.hpp"
#include "prefs/prefs.hpp"
#include "files/staging.hpp"
#include "files/symlink.hpp"
#include "widgets/toast.hpp"
#include "widgets/widget_state.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;

// Looks at the name itself, so a link whose target is gone still counts as existing and gets
// replaced.
bool existsNoFollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// With base "/s", "/s/a/b" becomes "a/b"; the base itself and paths outside it come back whole.
std::string relativeToStaging(const std::string& base, const std::string& dst) {
  if (isCached(base, dst) && dst.size() > base.size() + 1) return dst.substr(base.size() + 1);
  return dst;
}

void toast(const SendAdders& s, const QString& text) {
  // The guarded pointer is copied now and tested later on the GUI thread, because the window may
  // be gone by then.
  runOnMain([w = s.window, text] {
    if (w) showToast(w, text);
  });
}

void setStatus(const SendAdders& s, const std::string& text) {
  runOnMain([l = s.status, t = QString::fromStdString(text)] {
    if (l) l->setText(t);
  });
}

// An existing reference goes before a new one is made: writing through an old link would
// truncate the file it points at.
void replaceReference(const SendAdders& s, const std::string& reference, const std::string& name) {
  if (!existsNoFollow(reference)) return;
  std::error_code ec;
  // remove_all does not follow links: an old link goes and its target stays, while a real folder
  // goes with all it holds.
  fs::remove_all(reference, ec);
  LOG_DEBUG("recached {}: {}", name, ec ? ec.message() : "<nil>");
  toast(s, QString::fromStdString("recached " + name));
}

Result<> checkReference(const std::string& reference) {
  std::string base = stagingDir();
  // The length test rejects the staging folder itself, which replaceReference would otherwise
  // delete together with everything queued in it.
  if (reference.size() > base.size() && isCached(base, reference)) return Ok();
  return Failf("not in cach {}", reference);
}

}  // namespace

CopyFileFunc queueCopyStep(const SendAdders& s, std::shared_ptr<WaitGroup> counter) {
  return [s, counter](const QUrl& src, const std::string& dst) -> Result<> {
    // Counted before the row is requested: the caller waits as soon as copyFiles returns, and a
    // count added later in the batch could come after that wait had already ended.
    counter->Add();
    // All the row needs is known here, off the GUI thread and without asking the file system: a
    // file not yet written (its copy sizes the bar) that tapping deletes when it is a staging copy.
    std::string base = stagingDir();
    RowRecipe recipe;
    recipe.text = QString::fromStdString(relativeToStaging(base, dst));
    recipe.folder = false;
    recipe.size = 0;
    recipe.deletes = isCached(base, dst);
    s.queue->batch([s, counter, src, dst, recipe] {
      Row row = s.queue->makeRow(dst, recipe);
      // Without a row no copy starts, so the count is given back here; otherwise the copy's
      // callback gives it back, on success and on failure alike.
      if (!row) return counter->Done();
      std::string source = src.path().toStdString();
      CopyFileProgress(source, dst, row, [s, counter, source, dst, row](std::optional<Error> err) {
        if (err) {
          LOG_ERROR("copy {} {}: {}", source, dst, *err);
          s.queue->removeEntry(dst, row, true);
        } else if (struct stat st {}; ::stat(dst.c_str(), &st) != 0) {
          LOG_ERROR("stat {}: {}", dst, std::strerror(errno));
        } else {
          LOG_DEBUG("copy {} {}", source, dst);
        }
        counter->Done();
      });
    });
    // Success here means only that the file was handed over. A failed copy is logged and its entry
    // removed in the callback above, so copyFiles goes on with the other files.
    return Ok();
  };
}

namespace {

void logReport(const Result<CopyReport>& r) {
  if (!r) {
    LOG_DEBUG("copyFiles: {}", r.error());
  } else if (!r->whole()) {
    LOG_DEBUG("copyFiles: {} entries skipped", r->skipped.size());
  } else {
    LOG_DEBUG("copyFiles: <nil>");
  }
}

// Clears the rows before loading them again. The captured adders share ownership of the queue, so
// it is still there when the GUI thread gets to this.
void rebuildQueue(const SendAdders& s, bool select) {
  runOnMain([s, select] {
    s.queue->clearQueue(false);
    s.queue->reloadQueue();
    if (select && s.selectSendTab) s.selectSendTab();
  });
}

std::string fileManagerPage() { return prefs().get(pref::fileManagerPage, kFileManagerPage); }

}  // namespace

std::string recvFolder(const PathParts& parts) {
  fs::path p = fs::path(storageRoot()) / "recv";
  for (const auto& part : parts) p /= part;
  return p.lexically_normal().string();
}

// Tests two spellings of the path. The lexical one catches a link lying in the staging folder,
// whose resolved form would point outside; the resolved one catches a path that reaches the folder
// through a link elsewhere. The folders are compared in both forms too, in case the storage root
// is behind a link.
Result<> refuseStagedPath(const std::string& path) {
  std::error_code ec;
  std::string lexical = fs::absolute(path, ec).lexically_normal().string();
  std::string real = fs::weakly_canonical(path, ec).string();
  for (const std::string& folder : {sendFolder(), recvFolder()}) {
    std::string realFolder = fs::weakly_canonical(folder, ec).string();
    for (const auto& p : {lexical, real}) {
      // An empty realFolder means that resolving it failed, so only the plain form of the folder
      // is compared.
      if (isCached(folder, p) || (!realFolder.empty() && isCached(realFolder, p))) {
        return Failf("refused {}: it is already in the folder {}", path, folder);
      }
    }
  }
  return Ok();
}

// The checks come before replaceReference because that step deletes. They also come before the
// counter is raised, so an early return leaves nothing to release.
Result<> addPath(const SendAdders& s, const std::string& path, const std::shared_ptr<WaitGroup>& counter) {
  struct stat st {};
  // Follows links, so a link with no target is refused here instead of being queued.
  if (::stat(path.c_str(), &st) != 0) return Failf("stat {}: {}", path, std::strerror(errno));
  TRY(refuseStagedPath(path));
  std::string name = baseName(path);
  std::string reference = stagingDir({name});
  TRY(checkReference(reference));
  replaceReference(s, reference, name);
  counter->Add();
  auto linked = Symlink(path, reference);
  LOG_DEBUG("symlink {} {}: {}", path, reference, linked ? "<nil>" : linked.error().text());
  if (linked) {
    counter->Done();
    return Ok();
  }
  zorvApp().tasks().Spawn([s, path, reference, counter] {
    // A second group counts the files of this path, while counter holds one unit for the path as a
    // whole. That unit is released only when the files have all ended.
    auto files = std::make_shared<WaitGroup>();
    auto r = copyFiles(fileURI(path), reference, queueCopyStep(s, files));
    logReport(r);
    // When the app is ending the unit stays held; queuePathsTask waits on the same context and
    // gives up as well.
    if (appCtx()->Done()) return;
    if (!files->Wait(appCtx())) return;
    LOG_DEBUG("copyFiles done");
    counter->Done();
  });
  return Ok();
}

// A failure before the task starts calls done at once on the caller's thread; after that, done
// runs on the worker. An empty destination takes its name from the source.
void copyToStaging(std::unique_ptr<FileReader> reader, std::string destination, Row row, DoneFn done) {
  if (!reader) return done(Error("user cancel dialog"));
  if (destination.empty()) destination = stagingDir({uriBase(reader->URI())});
  std::string folder = dirName(destination);
  if (auto r = makeDirs(folder); !r) {
    (void)reader->Close();
    return done(Error(fmt::format("unable to create directory {} error: {}", folder, r.error().text())));
  }
  // Never through a link: it would write into the file it points at.
  if (struct stat st {}; ::lstat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(destination.c_str());
  auto file = fileWriter(fileURI(destination));
  if (!file) {
    (void)reader->Close();
    return done(Error(fmt::format("unable to create file {} error: {}", destination, file.error().text())));
  }
  auto size = getSize(reader->URI());
  LOG_DEBUG("getSize {} {}: {}", reader->URI().toString().toStdString(), size ? *size : 0,
            size ? "<nil>" : size.error().text());
  // The progress writer is given a plain pointer to this writer, so the task captures the shared
  // one to keep it alive through the loop.
  std::shared_ptr<URIWriter> writer = std::move(*file);
  // If the size cannot be read, the progress counts against 2^30 bytes.
  auto pc = NewProgressWriter(writer.get(), size ? *size : int64_t{1} << 30, row);
  std::shared_ptr<FileReader> in = std::move(reader);
  zorvApp().tasks().Spawn([in, writer, pc, destination, done] {
    std::optional<Error> err;
    std::array<char, kCopyBlock> buf;
    for (;;) {
      auto n = in->Read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      // Zero bytes read is the normal end. Errors leave the loop as well, so both files are closed
      // on every way out.
      if (*n == 0) break;
      if (auto w = pc.writer->Write(std::span<const char>(buf.data(), *n)); !w) {
        err = w.error();
        break;
      }
    }
    if (auto c = in->Close(); !c) LOG_ERROR("close {}: {}", in->URI().toString().toStdString(), c.error());
    if (auto c = writer->Close(); !c) LOG_ERROR("close {}: {}", destination, c.error());
    if (!err) {
      auto mt = ModTime(in->URI());
      LOG_DEBUG("ModTime {}: {} {}", in->URI().toString().toStdString(),
                std::chrono::duration_cast<std::chrono::seconds>(mt.time.time_since_epoch()).count(),
                mt.err ? mt.err->text() : "<nil>");
      // Set after the writer is closed, since a late write would move the time again. A zero time
      // counts as unknown and is not applied.
      if (!mt.err && mt.time.time_since_epoch().count() != 0) setModTime(fileURI(destination), mt.time);
    }
    pc.restore();
    done(err);
  });
}

void addFileClicked(const SendAdders& s) {
  if (noDialogs()) {
    std::string page = fileManagerPage();
    std::string message = "URL " + page + " is already in the clipboard.\nInstall the app to avoid this message.";
    LOG_DEBUG("File picker not supported. {}", message);
    QGuiApplication::clipboard()->setText(QString::fromStdString(page));
    auto* box = new QMessageBox(QMessageBox::Information, lpq("Pick a file to send"), QString::fromStdString(message),
                                QMessageBox::Ok, s.window);
    box->setObjectName("noDialogsNotice");
    box->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, so the box cannot be a local variable; the delete-on-close attribute
    // above frees it.
    box->open();
    return;
  }
  LOG_DEBUG("File picker is supported");
  ShowFileOpen(
      [s](std::unique_ptr<FileReader> reader, std::optional<Error> err) {
        if (err) {
          if (reader) (void)reader->Close();
          LOG_ERROR("file dialog: {}", *err);
          return;
        }
        if (!reader) return;
        std::string path = reader->URI().path().toStdString();
        if (auto r = refuseStagedPath(path); !r) {
          (void)reader->Close();
          LOG_ERROR("{}", r.error());
          setStatus(s, r.error().text());
          return;
        }
        std::string name = uriBase(reader->URI());
        std::string reference = stagingDir({name});
        if (auto r = checkReference(reference); !r) {
          (void)reader->Close();
          LOG_ERROR("{}", r.error());
          return;
        }
        replaceReference(s, reference, name);
        auto linked = Symlink(path, reference);
        LOG_DEBUG("symlink {} {}: {}", path, reference, linked ? "<nil>" : linked.error().text());
        if (linked) {
          (void)reader->Close();
          s.queue->makeRow(path);
          return;
        }
        // Linking failed, so the data is copied. The row comes first because the copy reports its
        // progress in it.
        Row row = s.queue->makeRow(reference);
        if (!row) {
          (void)reader->Close();
          return;
        }
        // Taken now because the reader is moved away in the next call, and the callback still
        // needs the name for its log lines.
        std::string uri = reader->URI().toString().toStdString();
        copyToStaging(std::move(reader), reference, row, [s, uri, reference, row](std::optional<Error> e) {
          if (e) {
            LOG_ERROR("copy {} {}: {}", uri, reference, *e);
            s.queue->removeEntry(reference, row, true);
          } else if (struct stat st {}; ::stat(reference.c_str(), &st) != 0) {
            LOG_ERROR("stat {}:  {}", reference, std::strerror(errno));
            s.queue->removeEntry(reference, row, false);
          } else {
            LOG_DEBUG("copy {} {}", uri, reference);
          }
        });
      },
      s.window);
}

void addFolderClicked(const SendAdders& s) {
  ShowFolderOpen(
      [s](QUrl folder, std::optional<Error> err) {
        if (err) {
          LOG_ERROR("folder selection: {}", *err);
          return;
        }
        if (folder.isEmpty()) {
          LOG_DEBUG("folder selection canceled");
          return;
        }
        std::string path = folder.path().toStdString();
        if (auto r = refuseStagedPath(path); !r) {
          LOG_ERROR("{}", r.error());
          setStatus(s, r.error().text());
          return;
        }
        std::string name = uriBase(folder);
        std::string reference = stagingDir({name});
        if (auto r = checkReference(reference); !r) {
          LOG_ERROR("{}", r.error());
          return;
        }
        // A folder already queued is left alone. This must come before replaceReference, which
        // would remove the entry its row stands for.
        if (s.queue->rows().contains(reference)) return;
        replaceReference(s, reference, name);
        // The trailing separator marks a folder row: collectQueuePaths reads it from the row's
        // text to send the folder as a whole.
        QString display = QString::fromStdString(name) + QChar(fs::path::preferred_separator);
        Row row = s.queue->makeRow(reference, [display](FileRow& r) { r.setText(display); });
        if (!row) return;
        auto linked = Symlink(path, reference);
        LOG_DEBUG("symlink {} {}: {}", path, reference, linked ? "<nil>" : linked.error().text());
        if (linked) return rebuildQueue(s, false);
        zorvApp().tasks().Spawn([s, folder, reference] {
          auto files = std::make_shared<WaitGroup>();
          logReport(copyFiles(folder, reference, queueCopyStep(s, files)));
          // The rebuild waits for the copies that the tree walk has only started, so it does not
          // fall in the middle of them.
          if (appCtx()->Done() || !files->Wait(appCtx())) return;
          LOG_DEBUG("copyFiles done");
          rebuildQueue(s, false);
        });
      },
      s.window);
}

void pasteClicked(const SendAdders& s) {
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
  if (mime && mime->hasUrls()) {
    std::vector<QUrl> uris;
    for (const QUrl& u : mime->urls()) {
      // Web links are passed over. A clipboard holding nothing but those falls through to its
      // text, so a copied link is queued as text.
      if (u.isLocalFile()) uris.push_back(u);
    }
    if (!uris.empty()) return dropURIs(s, uris);
  }
  std::string text = QGuiApplication::clipboard()->text().toStdString();
  if (text.empty()) {
    LOG_DEBUG("empty clipboard");
    return;
  }
  queueTextItem(s, text);
}

void queueTextItem(const SendAdders& s, const std::string& text) {
  LOG_DEBUG("clip\n{}", text);
  // The name comes from the text, so equal texts meet at the same reference and makeRow can turn
  // the second one away.
  std::string reference = stagingDir({hashToFilename(text)});
  double size = static_cast<double>(text.size());
  Row row = s.queue->makeRow(reference, [size](FileRow& r) { r.setSizes(size); });
  if (!row) return;
  if (auto r = makeDirs(dirName(reference)); !r) LOG_ERROR("create: {}", r.error());
  // O_NOFOLLOW makes the open fail on a link at this name, where O_TRUNC would otherwise empty the
  // file it points at.
  auto fd = sys::Open(reference, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (!fd) {
    LOG_ERROR("create: {}", fd.error());
    return;
  }
  auto w = sys::PwriteAll(*fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0, reference);
  if (w) w = sys::Close(*fd, reference);
  if (!w) {
    LOG_ERROR("{}", w.error());
    // A partly written text must not stay under a name derived from the whole text. The descriptor
    // is let go before the name is removed.
    fd->reset();
    ::unlink(reference.c_str());
  }
}

void dropURIs(const SendAdders& s, const std::vector<QUrl>& uris) {
  if (uris.empty()) return;
  // Reads a widget, so this belongs on the GUI thread. Adders without a code field skip the test.
  if (s.codeEntry && isLocked(s.codeEntry)) {
    LOG_DEBUG("Sending");
    return;
  }
  std::vector<std::string> paths;
  for (const QUrl& u : uris) paths.push_back(u.isLocalFile() ? u.toLocalFile().toStdString() : u.path().toStdString());
  queuePathsTask(s, std::move(paths));
}

void queuePathsTask(const SendAdders& s, std::vector<std::string> paths) {
  zorvApp().tasks().Spawn([s, paths = std::move(paths)] {
    // One counter serves the whole batch: links release it at once, copies when they end, so the
    // rebuild below happens once.
    auto counter = std::make_shared<WaitGroup>();
    std::vector<std::string> refused;
    for (const auto& p : paths) {
      std::error_code ec;
      std::string abs = fs::absolute(p, ec).string();
      if (ec) {
        LOG_WARN("abs {}: {}", p, ec.message());
        continue;
      }
      // A refused path does not stop the others. The status line has room for one message, so the
      // last refusal is shown and the rest are in the log.
      if (auto r = addPath(s, abs, counter); !r) {
        LOG_ERROR("{}", r.error());
        refused.push_back(r.error().text());
      }
    }
    if (!refused.empty()) setStatus(s, refused.back());
    if (appCtx()->Done() || !counter->Wait(appCtx())) return;
    LOG_DEBUG("done {}", fmt::join(paths, " "));
    rebuildQueue(s, true);
  });
}

Result<std::vector<std::string>> getStdin() {
  // mkstemp replaces the X's in this string, which is therefore also the path handed back.
  std::string tmpl = (fs::temp_directory_path() / (std::string(kStdinPrefix) + "XXXXXX")).string();
  Fd fd(::mkstemp(tmpl.data()));
  if (!fd.valid()) return Failf("create temp: {}", std::strerror(errno));
  std::array<uint8_t, kCopyBlock> buf;
  // Writes go to explicit offsets: reads of 4000 and then 100 bytes land at 0 and 4000, leaving at
  // as 4100. An interrupted read is tried again.
  for (off_t at = 0;;) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError("read", "stdin", errno));
    if (n == 0) break;
    TRY(sys::PwriteAll(fd, std::span(buf.data(), static_cast<size_t>(n)), at, tmpl));
    at += n;
  }
  // Closing is checked because some file systems report a failed write only then.
  TRY(sys::Close(fd, tmpl));
  return std::vector<std::string>{tmpl};
}

}  // namespace zorv::app
