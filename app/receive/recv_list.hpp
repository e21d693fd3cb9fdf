// The received-files list of the Receive tab: one row per file or folder in the receive folder,
// with a remove button, a bar, a save (or, for a text item, copy) button and the name. The folder
// is the truth; a rescan brings the rows in line with it. Deleting never follows a link out of the
// receive folder: a peer-sent link must not make this program delete or move the user's files.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include <QIcon>
#include <QPointer>

#include "base/error.hpp"
#include "widgets/send_queue_rows.hpp"
#include "widgets/transfer_list_model.hpp"

class QLabel;
class QWidget;

namespace zorv::app {

// The separator of the paths the list and the saves build.
inline constexpr char kPathSep = std::filesystem::path::preferred_separator;

// The receive folder (storageRoot()/recv) with parts joined below it, cleaned.
std::string recvPath(const std::vector<std::string>& parts = {});
// path relative to root; its base name when it is not below root.
std::string recvRelName(const std::string& root, const std::string& path);
// Ok when path lies strictly inside root and no element between root and path's parent is a
// link, so removing or moving path touches nothing outside root (path itself may be a link,
// which is then removed as a link).
Result<> insideRecvFolder(const std::string& root, const std::string& path);

// The preference DeleteFile names the files failed receives stopped in, one a line (an older
// value is a single path): they stay for a resume and are listed as incomplete.
std::set<std::string> partialSet(const std::string& text);
std::string partialText(const std::set<std::string>& paths);

class RecvList : public std::enable_shared_from_this<RecvList> {
 public:
  // Changes a row in place of the usual visible buttons (a row reused by a save keeps them).
  using Init = std::function<void(FileRow&)>;
  // The save handler of a row: its path and row.
  using SaveFn = std::function<void(const std::string& path, Row row)>;

  // container gets the list view of the rows, filling it; root is the receive folder; deleteFile the preference DeleteFile
  // as read when the tab was built. GUI thread.
  static std::shared_ptr<RecvList> create(QWidget* container, std::string root, std::string deleteFile);

  RowMap& rows() { return rows_; }
  const std::string& root() const { return root_; }
  QWidget* container() const { return container_; }
  void setSaveHandler(SaveFn fn) { save_ = std::move(fn); }
  // Shows a text item's text (the QR panel's text dialog unless replaced).
  std::function<void(const std::string&)> showText;

  // The row of path, re-initialised when it has one, else made and appended. Any thread: off
  // the GUI thread it waits for the GUI thread (at most until the application context ends).
  Row makeRecvRow(const std::string& path, const Init& init = {});
  // Rows for many paths in one hand-off to the GUI thread (a received file list), inserted into
  // the list at once: each with its label, an empty bar of its size and hidden buttons. Any
  // thread.
  struct RowRequest {
    std::string path;
    QString label;
    double size = 0;
  };
  std::vector<Row> makeRecvRows(const std::vector<RowRequest>& requests);
  // The lines of the list (the view draws only those on screen). GUI thread.
  int shownRows() const { return model_ ? model_->count() : 0; }
  TransferListModel* model() const { return model_; }
  // Drops the row of path (looked up when row is empty); with del first deletes the file or
  // folder, and keeps the row when that fails or is refused. Any thread.
  Result<> removeEntry(const std::string& path, Row row, bool del);
  // With del removeEntry(…, true) for every row; without, only forgets every row. Any thread.
  void clearRecvList(bool del);
  // Every row's bar is full.
  bool allComplete() const;
  // Coalesced: relayout and tell browser pages to reload their listing.
  void refreshRecvList();
  // Brings the rows in line with the receive folder; the remembered partial file stays, listed as
  // incomplete (remove, no save). GUI thread.
  void rescanRecv();
  // The receive clean-up: the list shows exactly what the folder holds, with full bars and both
  // buttons, as emptying it and rescanning would, but keeps the rows that are still there.
  void settleAfterReceive();

  // The zip-prefix rule removes only what this program unpacked in this receive: before the
  // engine unpacks, the files already below each archive's folder are noted; afterwards the new
  // ones are what the receive unpacked. Any thread.
  void beginUnpack(const std::vector<std::string>& archives);
  void endUnpack();
  std::set<std::string> unpacked() const;


 private:
  // What a row shows.
  struct RowState {
    QString label;
    bool buttons = true;
    std::optional<double> size;  // with value 0; the bar is left alone when unset
  };
  RecvList(QWidget* container, std::string root, std::string deleteFile);
  Row makeRowOnGUI(const std::string& path, const Init& init, const RowState* state, bool refresh = true);
  // A partial file's row: remove, no save, and no full bar (what it holds is measured apart).
  static void incompleteRow(FileRow& row);
  // The bar of a partial file's row that came from a folder listing (after a restart): what the
  // file holds, as a resume counts it (its blocks that are not all zero), read off the GUI
  // thread once per file.
  void measurePartial(const std::string& key, Row row);
  // Drops offered meanwhile share one pass of the GUI thread. Any thread.
  void dropRows(std::vector<Row> rows);
  const QIcon& icon(std::optional<QIcon>& slot, const char* name);

  RowMap rows_;
  QPointer<QWidget> container_;
  // Made with the container and gone with it (and with it every row).
  QPointer<TransferListModel> model_;
  std::mutex dropMu_;
  std::vector<Row> dropping_;  // guarded by dropMu_
  std::optional<QIcon> removeIcon_, saveIcon_, copyIcon_;
  std::unordered_set<std::string> textRows_;  // rows whose second button copies a text item (GUI thread)
  bool settling_ = false;                     // inside settleAfterReceive
  std::string root_;
  std::set<std::string> partials_;  // path keys of the partial files of failed receives
  std::set<std::string> measured_;  // partial files whose bar was measured (GUI thread)
  SaveFn save_;
  mutable std::mutex unpackMu_;
  std::vector<std::string> archiveFolders_;
  std::set<std::string> before_, unpacked_;
};

}  // namespace zorv::app
