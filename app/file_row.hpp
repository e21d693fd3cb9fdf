// The widgets of a file row: a button with a replaceable tap handler, a progress bar that counts
// bytes as 64-bit values with a text formatter in place of the percentage, and the row itself.
#pragma once

#include <functional>
#include <vector>

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

namespace zorv::app {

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

// A horizontal box of objects: 0 a button, 1 a bar, the last one the label (received-file rows
// have a second button as object 2). A queue holds many thousand rows of which few are ever seen
// or touched, so a row made by newFileRow makes its objects only when it is first shown, sized
// or asked for them (objects(), add(), the row accessors).
class FileRow : public QWidget {
  Q_OBJECT
 public:
  explicit FileRow(QWidget* parent = nullptr);
  void add(QWidget* object);
  const std::vector<QPointer<QWidget>>& objects() const;
  // The objects exist (tests).
  bool built() const { return built_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  void setVisible(bool visible) override;

 protected:
  bool event(QEvent* e) override;

 private:
  friend FileRow* newFileRow(const QString& name, bool saveButton);
  void build() const;

  mutable bool built_ = false;
  mutable QHBoxLayout* box_ = nullptr;
  mutable std::vector<QPointer<QWidget>> objects_;
  // What newFileRow asked for, made by build().
  std::function<void(FileRow&)> recipe_;
};

// Rows are made and changed on the GUI thread; other threads only hold and pass them.
using Row = QPointer<FileRow>;

// A send-queue row (button, bar with shortFormatter, label) or, with saveButton, a received-file
// row (button, bar, save button, label); its objects are made when first needed. GUI thread only.
FileRow* newFileRow(const QString& name, bool saveButton = false);

}  // namespace zorv::app
