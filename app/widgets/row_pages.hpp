// A long list of file rows that stays cheap at many thousand rows: shown rows sit in pages of
// kRowPage rows, each a widget with a box of its own (a page filled, or a row leaving one, lays
// out that page alone, never the whole list); rows past the shown ones wait, in order and with no
// objects made (FileRow's own state), in a hidden holder outside every layout, so neither layout
// passes, paints nor styling walk them. GUI thread only.
#pragma once

#include <deque>
#include <vector>

#include <QPointer>
#include <QString>

#include "widgets/file_row.hpp"

class QVBoxLayout;
class QWidget;

namespace zorv::app {

class RowPages {
 public:
  static constexpr int kRowPage = 200;
  // The pages go into a vertical box of their own in container.
  RowPages(QWidget* container, const QString& pageName, const QString& holderName);
  RowPages(const RowPages&) = delete;
  RowPages& operator=(const RowPages&) = delete;

  // Where a row made now will go (made there, it needs no move); nothing without a container.
  QWidget* nextParent();
  // Appends row: shown when there is room and none waits, else waiting. Without a container
  // (the tab is gone) the row is deleted later.
  void append(FileRow* row);
  // Takes rows out of the pages and the holder in one pass each, hides them and deletes them
  // later. Rows that wait do not move up: fill() does that.
  void discard(const std::vector<Row>& rows);
  // Waiting rows take the free shown places, in order.
  void fill();
  // One page more may show (scrolling reached the end).
  void showMore();
  // Back to one page, for a list that was emptied.
  void resetLimit() { limit_ = kRowPage; }
  int shown() const { return shown_; }
  size_t waiting() const { return waiting_.size(); }

  // While held, pages that change stay hidden; the last release shows each of them once (one
  // layout pass per page for a burst of rows). Returns true for that last release.
  void hold() { ++held_; }
  bool release();
  bool held() const { return held_ > 0; }

 private:
  // A new row waits: the shown places are taken, or earlier rows wait already (order is kept).
  bool full() const { return shown_ >= limit_ || !waiting_.empty(); }
  QVBoxLayout* openPage();
  void place(FileRow* row);
  void unsettle(QWidget* page);

  QPointer<QWidget> container_;
  QVBoxLayout* box_ = nullptr;
  QPointer<QWidget> holder_;
  QString pageName_;
  int limit_ = kRowPage;
  int shown_ = 0;
  int held_ = 0;
  std::deque<Row> waiting_;
  std::vector<QPointer<QWidget>> unsettled_;
};

}  // namespace zorv::app
