// The send queue: the file rows of the Send tab, one per path a send would transfer. The staging
// folder is the truth; rows are made and dropped to follow it.
#pragma once

#include <functional>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>
#include <string>

#include <QPointer>

#include "send_queue_rows.hpp"

class QLabel;
class QLineEdit;
class QVBoxLayout;
class QWidget;

namespace zorv::app {

class SendQueue : public std::enable_shared_from_this<SendQueue> {
 public:
  using Init = std::function<void(TapButton*, ProgressBar*, QLabel*)>;
  // container gets the rows, in a vertical box of its own. GUI thread.
  static std::shared_ptr<SendQueue> create(QWidget* container);

  RowMap& rows() { return rows_; }
  QWidget* container() const { return container_; }

  // The new row of path, or nothing when path has one already (init does not run then). GUI thread.
  Row makeRow(const std::string& path, const Init& init = {});
  // Drops the row of path; with del also deletes what the staging folder holds for it (never a
  // file outside it). row may be empty; it is then looked up. Any thread.
  void removeEntry(const std::string& path, Row row, bool del);
  // Brings the rows in line with the staging folder. GUI thread.
  void reloadQueue();
  // With del removeEntry(…, true) for every row; without, forgets every row, deleting nothing.
  void clearQueue(bool del);
  // Every row's bar is full (no copy runs through it). GUI thread.
  bool allReady() const;

  // Runs fn on the GUI thread together with everything else offered meanwhile: one hand-off and
  // one layout pass for a burst of rows instead of one per file. Any thread.
  void batch(std::function<void()> fn);
  // Rows past the shown ones are made hidden, so a queue of many thousand files costs no layout
  // or styling for rows nobody sees; scrolling to the end shows the next page. GUI thread.
  void showMore();
  static constexpr int kRowPage = 200;

  // Run after rows are added or dropped (the WebDAV panel's send view refresh); GUI thread.
  std::function<void()> refreshSendView = [] {};

 private:
  explicit SendQueue(QWidget* container);
  void dropRow(Row row);
  void refreshView();

  void fillShown();
  void discard(Row row);

  RowMap rows_;
  QPointer<QWidget> container_;
  QVBoxLayout* box_;
  int shownLimit_ = kRowPage;
  // Rows made past the shown page, in the order they were made; they wait outside the layout in
  // a hidden holder, so neither layout passes nor paints walk them.
  QWidget* stash_;
  std::deque<Row> stashed_;
  std::mutex batchMu_;
  std::vector<std::function<void()>> pending_;
};

// The received-files list's all-complete test; true until a Receive tab installs its own.
bool recvReady();
void setRecvReady(std::function<bool()> fn);

}  // namespace zorv::app
