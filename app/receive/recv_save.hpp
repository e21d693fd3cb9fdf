// Saving received files out of the receive folder: one entry (its row's save button), all of them
// into a picked folder, or all into Downloads. A file is moved when it can be, else copied with
// progress in its row; a folder is copied and its source deleted only after a whole copy. Nothing
// in a target is overwritten: a taken name becomes "name (1).ext", and the user is told.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QUrl>

#include "base/error.hpp"
#include "receive/recv_list.hpp"

class QWidget;

namespace zorv::app {

// target when nothing is there, else the first free "stem (n)ext" beside it (a folder or an
// extension-less name gets " (n)" at its end). Looks at the file system, never follows a link.
std::string freeSaveName(const std::string& target);
// The cleaned path starts with one of the cleaned folders followed by a separator.
bool insideFolder(const std::string& path, const std::vector<std::string>& folders);

class RecvSaver : public std::enable_shared_from_this<RecvSaver> {
 public:
  struct Hooks {
    std::function<void(const QString&)> setStatus;  // posted to the GUI thread by the caller
    std::function<void(const QString&)> toast;
  };
  static std::shared_ptr<RecvSaver> create(std::shared_ptr<RecvList> list, QWidget* window, Hooks hooks);

  // The three entry points. GUI thread.
  void saveOne(const std::string& path);
  void saveAll();
  void saveAllToDownloads();
  // The common continuation of both save-all buttons: folder empty means Downloads.
  void saveAllStep(const QUrl& folder, std::optional<Error> reason);
  // Every entry into folder (empty: the Downloads folder).
  void saveAllInto(const QUrl& folder);

  // Entries whose save is running (tests).
  bool saving(const std::string& path) const;

 private:
  RecvSaver(std::shared_ptr<RecvList> list, QWidget* window, Hooks hooks);
  // Marks path as being saved; false (told to the user) when it or an entry above or below it
  // is being saved already.
  bool claim(const std::string& path);
  void release(const std::string& path);
  // Refuses an entry that is a link or lies behind one, or is not inside the receive folder.
  Result<> saveable(const std::string& path) const;

  void folderChosen(const std::string& path, Row row, const QUrl& folder, std::optional<Error> err);
  void saveDialogDone(const std::string& path, Row row, const std::string& target, std::optional<Error> err);
  // What one save all has still to do and what failed; the last entry to end tells the user.
  struct SaveAllBatch;
  // done: the save's end, with its error (a single save has none: its row goes when the copy fails).
  void moveOrCopy(const std::string& path, Row row, const std::string& target,
                  std::function<void(std::optional<Error>)> done);
  void copyToFolder(const std::string& path, const QUrl& folder, Row row, std::function<void(bool)> done);
  void copyToStorage(const std::string& path, const QUrl& folder, Row row, std::function<void(bool)> done);
  void saveAllEntry(const std::string& path, Row row, const QUrl& folder, const std::vector<std::string>& folders,
                    const std::shared_ptr<SaveAllBatch>& batch);
  // The status after a save when the list has become empty.
  void emptyListLabel(const QUrl& folder);
  // The status (and, after failures, a toast) once every entry of a save all has ended.
  void saveAllReport(const QUrl& folder, int saved, const std::vector<std::string>& failed);
  // Tells the user that a taken name was replaced by a free one.
  void renamedNotice(const std::string& wanted, const std::string& used);

  std::shared_ptr<RecvList> list_;
  QPointer<QWidget> window_;
  Hooks hooks_;
  mutable std::mutex mu_;
  std::set<std::string> running_;
};

}  // namespace zorv::app
