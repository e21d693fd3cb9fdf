// The send queue: the file rows of the Send tab, one per path a send would transfer. The staging
// folder is the truth; rows are made and dropped to follow it.
#pragma once

#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QVBoxLayout>

#include "widgets/send_queue_rows.hpp"
#include "widgets/transfer_list_model.hpp"

class QLabel;
class QLineEdit;
class QWidget;

namespace zorv::app {

// What a caller already knows of a new row. makeRow applies it to the row, and asks the file
// system only for what is left unset.
struct RowRecipe {
  std::optional<QString> text;  // the label; else the base name, with a separator for a folder
  std::optional<bool> folder;   // a folder or a link to one (isLinkDir)
  std::optional<double> size;   // the bar's size; else the file's size (0 for a folder)
  std::optional<double> value;  // the bar's value; else full
  std::optional<bool> deletes;  // tapping the button deletes a staging entry (a copy, a text item)
  bool hideButton = false;
};

class SendQueue : public std::enable_shared_from_this<SendQueue> {
 public:
  using Init = std::function<void(FileRow&)>;
  // container gets the list view of the rows, filling it. GUI thread.
  static std::shared_ptr<SendQueue> create(QWidget* container);

  RowMap& rows() { return rows_; }
  QWidget* container() const { return container_; }

  // The new row of path, or nothing when path has one already (init does not run then). GUI thread.
  // init changes the new row before it is shown; a recipe says what the caller knows already.
  Row makeRow(const std::string& path, const Init& init = {});
  Row makeRow(const std::string& path, const RowRecipe& recipe);
  // Drops the row of path; with del also deletes what the staging folder holds for it (never a
  // file outside it). row may be empty; it is then looked up. Any thread.
  void removeEntry(const std::string& path, Row row, bool del);
  // Brings the rows in line with the staging folder. GUI thread.
  void reloadQueue();
  // With del removeEntry(…, true) for every row; without, forgets every row, deleting nothing.
  void clearQueue(bool del);
  // Every row's bar is full (no copy runs through it). GUI thread.
  bool allReady() const;

  // Runs fn on the GUI thread together with everything else offered meanwhile: one hand-off, one
  // insertion into the list and one send view refresh for a burst of rows instead of one per
  // file. Any thread.
  void batch(std::function<void()> fn);
  // The lines of the list (the view draws only those on screen). GUI thread.
  int shownRows() const { return model_ ? model_->count() : 0; }
  TransferListModel* model() const { return model_; }

  // Run after rows are added or dropped (the WebDAV panel's send view refresh); GUI thread.
  std::function<void()> refreshSendView = [] {};

 private:
  explicit SendQueue(QWidget* container);
  Row makeRowWith(const std::string& path, const RowRecipe& recipe, const Init& init, const std::string* staging);
  const QIcon& actionIcon(bool deletes);
  void dropRow(Row row);
  void refreshView();
  // Holds refreshView and the new lines back while a burst of rows is made or dropped; the last
  // one out inserts the lines and runs refreshView, once each.
  struct Coalesce {
    SendQueue& q;
    explicit Coalesce(SendQueue& queue) : q(queue) { ++q.held_; if (q.model_) q.model_->hold(); }
    ~Coalesce();
  };

  // Drops rows from the list; with refresh, one send view refresh after.
  void discardAndFill(const std::vector<Row>& rows, bool refresh = true);

  RowMap rows_;
  QPointer<QWidget> container_;
  // Made with the container and gone with it (and with it every row).
  QPointer<TransferListModel> model_;
  int held_ = 0;
  // One lookup per kind of button for the life of this build of the tab.
  std::optional<QIcon> removeIcon_, moreIcon_;
  bool refreshHeld_ = false;
  std::mutex batchMu_;
  std::vector<std::function<void()>> pending_;
  std::vector<Row> dropping_;  // guarded by batchMu_
};

// The received-files list's all-complete test; true until a Receive tab installs its own.
bool recvReady();
void setRecvReady(std::function<bool()> fn);

}  // namespace zorv::app
