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

#include "widgets/row_pages.hpp"
#include "widgets/send_queue_rows.hpp"

class QLabel;
class QLineEdit;
class QWidget;

namespace zorv::app {

// What a caller already knows of a new row. makeRow applies it to the row's own state, so the
// row makes no objects until it is shown, and asks the file system only for what is left unset.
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
  using Init = std::function<void(TapButton*, ProgressBar*, QLabel*)>;
  // container gets the rows, in a vertical box of its own. GUI thread.
  static std::shared_ptr<SendQueue> create(QWidget* container);

  RowMap& rows() { return rows_; }
  QWidget* container() const { return container_; }

  // The new row of path, or nothing when path has one already (init does not run then). GUI thread.
  // An init makes the row's objects at once; a recipe leaves that to the row's first showing.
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
  // layout pass and one send view refresh for a burst of rows instead of one per file. Any thread.
  void batch(std::function<void()> fn);
  // Rows past the shown ones are made hidden, so a queue of many thousand files costs no layout
  // or styling for rows nobody sees; scrolling to the end shows the next page. GUI thread.
  void showMore();
  static constexpr int kRowPage = RowPages::kRowPage;
  // Rows in the container, not waiting past the shown ones. GUI thread.
  int shownRows() const { return pages_.shown(); }

  // Run after rows are added or dropped (the WebDAV panel's send view refresh); GUI thread.
  std::function<void()> refreshSendView = [] {};

 private:
  explicit SendQueue(QWidget* container);
  Row makeRowWith(const std::string& path, const RowRecipe& recipe, const Init& init, const std::string* staging);
  const QIcon& actionIcon(bool deletes);
  void dropRow(Row row);
  void refreshView();
  // Holds refreshView and the pages back while a burst of rows is made or dropped; the last one
  // out shows the pages and runs refreshView, once each.
  struct Coalesce {
    SendQueue& q;
    explicit Coalesce(SendQueue& queue) : q(queue) { q.pages_.hold(); }
    ~Coalesce();
  };

  // Drops rows, moves waiting ones up; with refresh, one send view refresh after.
  void discardAndFill(const std::vector<Row>& rows, bool refresh = true);

  RowMap rows_;
  QPointer<QWidget> container_;
  RowPages pages_;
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
