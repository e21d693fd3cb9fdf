// The pieces of a file row: a button with a replaceable tap handler, a progress bar that counts
// bytes as 64-bit values with a text formatter in place of the percentage, a label that elides,
// and the row itself. A row is no widget: it is the state of one line of a transfer list
// (TransferListModel), which a delegate draws when the line is on screen, so a list of many
// thousand files costs a few bytes per file and nothing per file to lay out, style or paint.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <QIcon>
#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

namespace zorv::app {

class TransferListModel;

// A one-line label that never asks for more width than it gets: a text too long for it ends in
// an ellipsis (text() keeps the whole of it, and the tooltip shows it).
class ElidingLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidingLabel(const QString& text, QWidget* parent = nullptr);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
};

// A button whose tap handler is a plain value, so a copy can swap it and put it back.
class TapButton : public QPushButton {
  Q_OBJECT
 public:
  explicit TapButton(QWidget* parent = nullptr);
  std::function<void()> onTapped;
};

// QProgressBar holds ints; byte counts above 2 GiB and the 0.1 maximum of an empty file need
// doubles, so the bar keeps its own numbers and shows them on a fixed integer scale.
class ProgressBar : public QProgressBar {
  Q_OBJECT
 public:
  using Formatter = std::function<QString(const ProgressBar&)>;
  explicit ProgressBar(QWidget* parent = nullptr);
  double min() const { return min_; }
  double max() const { return max_; }
  double value() const { return value_; }
  void setMax(double max);
  void setValue(double value);
  void setFormatter(Formatter f);
  // Shows the current numbers (the toolkit's refresh).
  void refresh();
  QString text() const override;

 private:
  double min_ = 0, max_ = 1, value_ = 0;
  Formatter formatter_;
};

// One line of a transfer list: a button, a bar and the label; a received-file row has a second
// button between the bar and the label. The objects of a row are numbered as they are drawn:
// 0 the button, 1 the bar, 2 the second button (received-file rows), the last one the label.
// A row belongs to the model it was appended to, which deletes it when the row leaves the list;
// until then the row's changes repaint its line. GUI thread only (other threads hold and pass
// Row handles).
class FileRow : public QObject {
  Q_OBJECT
 public:
  // A row with no objects at all (no bar, no buttons, no label).
  explicit FileRow(QObject* parent = nullptr);
  ~FileRow() override;

  // The label's text.
  void setText(const QString& text);
  QString text() const;
  // The bar as setSizes would leave it: maximum size (0.1 when size <= 0), value value or the
  // maximum; setValue sets the value alone.
  void setSizes(double size, std::optional<double> value = std::nullopt);
  void setValue(double value);
  // The bar's numbers; nothing for a row without a bar.
  std::optional<std::pair<double, double>> barValueMax() const;
  bool hasBar() const { return kind_ != Kind::Bare; }
  // The button (object 0): its icon and tap handler, and whether it shows.
  void setAction(const QIcon& icon, std::function<void()> onTapped);
  QIcon actionIcon() const { return first_.icon; }
  std::function<void()> actionHandler() const { return first_.onTapped; }
  void setActionVisible(bool visible);
  bool actionVisible() const { return hasBar() && !first_.hidden; }
  // The second button of a received-file row (object 2), if the row has one; its icon, tap
  // handler and whether it shows, kept like the first button's.
  bool hasSecondButton() const { return kind_ == Kind::Received; }
  void setSecondAction(const QIcon& icon, std::function<void()> onTapped);
  void setSecondVisible(bool visible);
  bool secondVisible() const { return hasSecondButton() && !second_.hidden; }
  QIcon secondIcon() const { return second_.icon; }
  std::function<void()> secondHandler() const { return second_.onTapped; }
  // The names the buttons answer to (by default "rowButton" and "rowSave").
  void setButtonNames(const QString& first, const QString& second);
  QString buttonName(bool second) const;
  // A tap on the first or the second button: its handler runs when the button shows. The
  // handler is a copy, so it may replace itself or remove the row.
  bool tap(bool second);

  // The model that shows the row and the row's line in it (-1 while it is in none).
  TransferListModel* model() const { return model_; }
  int line() const { return line_; }

 private:
  friend FileRow* newFileRow(const QString& name, bool saveButton);
  friend class TransferListModel;
  enum class Kind { Bare, Queue, Received };
  struct ButtonState {
    QIcon icon;
    std::function<void()> onTapped;
    bool hidden = false;
    QString name;
  };
  // reshaped: a button was shown or hidden, so the line's height may differ.
  void changed(bool reshaped = false);

  Kind kind_ = Kind::Bare;
  QString text_;
  double max_ = 1, value_ = 0;
  ButtonState first_, second_;
  TransferListModel* model_ = nullptr;
  int line_ = -1;
};

// Rows are made and changed on the GUI thread; other threads only hold and pass them.
using Row = QPointer<FileRow>;

// A send-queue row (button, bar with shortFormatter, label) or, with saveButton, a received-file
// row (button, bar, save button, label). GUI thread only.
FileRow* newFileRow(const QString& name, bool saveButton = false);

// What button(), bar() and label() (send_queue_rows.hpp) hand to their function: one object of
// a row, read and changed through the row, so the line repaints.
class RowButton {
 public:
  RowButton(FileRow* row, bool second) : row_(row), second_(second) {}
  bool isHidden() const { return second_ ? !row_->secondVisible() : !row_->actionVisible(); }
  void setVisible(bool visible);
  QString objectName() const { return row_->buttonName(second_); }
  QIcon icon() const { return second_ ? row_->secondIcon() : row_->actionIcon(); }
  std::function<void()> handler() const { return second_ ? row_->secondHandler() : row_->actionHandler(); }
  void setHandler(std::function<void()> fn);
  // A tap: the handler runs when the button shows.
  void click() { row_->tap(second_); }

 private:
  FileRow* row_;
  bool second_;
};

class RowBar {
 public:
  explicit RowBar(FileRow* row) : row_(row) {}
  double min() const { return 0; }
  double max() const { return row_->barValueMax()->second; }
  double value() const { return row_->barValueMax()->first; }
  void setValue(double value) { row_->setValue(value); }
  void setSizes(double size, std::optional<double> value = std::nullopt) { row_->setSizes(size, value); }
  // The text the bar shows (shortFormatter).
  QString text() const;

 private:
  FileRow* row_;
};

class RowLabel {
 public:
  explicit RowLabel(FileRow* row) : row_(row) {}
  QString text() const { return row_->text(); }
  void setText(const QString& text) { row_->setText(text); }

 private:
  FileRow* row_;
};

}  // namespace zorv::app
