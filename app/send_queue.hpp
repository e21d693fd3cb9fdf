// The send queue: the file rows of the Send tab, one per path a send would transfer. The staging
// folder is the truth; rows are made and dropped to follow it.
#pragma once

#include <functional>
#include <memory>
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

  // Run after rows are added or dropped (the WebDAV panel's send view refresh); GUI thread.
  std::function<void()> refreshSendView = [] {};

 private:
  explicit SendQueue(QWidget* container);
  void dropRow(Row row);
  void refreshView();

  RowMap rows_;
  QPointer<QWidget> container_;
  QVBoxLayout* box_;
};

// The received-files list's all-complete test; true until a Receive tab installs its own.
bool recvReady();
void setRecvReady(std::function<bool()> fn);

}  // namespace zorv::app
