// The lines of a transfer list (the send queue, the received-files list): an ordered list of file
// rows, which the view asks for only the lines on screen. Rows added or dropped in a burst reach
// the view as one change; a row that changes repaints its own line alone. GUI thread only.
#pragma once

#include <vector>

#include <QAbstractListModel>
#include <QStringList>

#include "widgets/file_row.hpp"

namespace zorv::app {

class TransferListModel : public QAbstractListModel {
  Q_OBJECT
 public:
  explicit TransferListModel(QObject* parent = nullptr);
  ~TransferListModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  // The label (display, tooltip and accessible text) of a line.
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

  // The row on line i; null past the end.
  FileRow* rowAt(int i) const;
  // The lines in the list (rows appended during a hold count once it ends).
  int count() const { return static_cast<int>(rows_.size()); }

  // Takes row and puts it at the end.
  void append(FileRow* row);
  // Takes the rows out, in one pass for any number of them, and deletes them later.
  void discard(const std::vector<Row>& rows);

  // While held, appended rows wait and reach the view together when the last hold ends (one
  // insertion for a burst); returns true for that last release.
  void hold() { ++held_; }
  bool release();
  bool held() const { return held_ > 0; }

  // Repaints row's line (FileRow calls it on every change); reshaped: its height may differ.
  void rowChanged(FileRow* row, bool reshaped = false);

 signals:
  // A line's buttons were shown or hidden: the view lays its lines out again.
  void linesReshaped();

 public:

  // The labels of every line, in order; the first row whose label reads text.
  QStringList labels() const;
  FileRow* rowLabelled(const QString& text) const;

 private:
  void insertPending();
  void renumber(size_t from);

  std::vector<FileRow*> rows_;
  std::vector<FileRow*> pending_;
  int held_ = 0;
};

}  // namespace zorv::app
