// The widgets of a file row: a button with a replaceable tap handler, a progress bar that counts
// bytes as 64-bit values with a text formatter in place of the percentage, and the row itself.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

namespace zorv::app {

// A button whose tap handler is a plain value, so a copy can swap it and put it back.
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
// or asked for them (objects(), add(), the row accessors). Until then it keeps what its objects
// would show (label text, bar numbers, the button's icon, handler and visibility) itself: the
// state calls below change or read that without making anything, and once the objects exist
// they go to the objects instead.
class FileRow : public QWidget {
  Q_OBJECT
 public:
  explicit FileRow(QWidget* parent = nullptr);
  void add(QWidget* object);
  const std::vector<QPointer<QWidget>>& objects() const;
  // The objects exist (tests).
  bool built() const { return built_; }

  // The label's text.
  void setText(const QString& text);
  QString text() const;
  // The bar as setSizes would leave it: maximum size (0.1 when size <= 0), value value or the
  // maximum; setValue sets the value alone. Both refresh a bar that exists.
  void setSizes(double size, std::optional<double> value = std::nullopt);
  void setValue(double value);
  // The bar's numbers; nothing for a row without a bar.
  std::optional<std::pair<double, double>> barValueMax() const;
  // The button (object 0): its icon and tap handler, and whether it shows.
  void setAction(const QIcon& icon, std::function<void()> onTapped);
  QIcon actionIcon() const;
  std::function<void()> actionHandler() const;
  void setActionVisible(bool visible);
  // The second button of a received-file row (object 2), if the row has one; its icon, tap
  // handler and whether it shows, kept like the first button's.
  bool hasSecondButton() const { return kind_ == Kind::Received || (built_ && objects_.size() > 3); }
  void setSecondAction(const QIcon& icon, std::function<void()> onTapped);
  void setSecondVisible(bool visible);
  // The object names the buttons get (by default "rowButton" and "rowSave").
  void setButtonNames(const QString& first, const QString& second);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  void setVisible(bool visible) override;

 protected:
  bool event(QEvent* e) override;

 private:
  friend FileRow* newFileRow(const QString& name, bool saveButton, QWidget* parent);
  enum class Kind { Bare, Queue, Received };
  // What a button will show until it exists: icon, tap handler, visibility, object name.
  struct ButtonState {
    QIcon icon;
    std::function<void()> onTapped;
    bool hidden = false;
    QString name;
  };
  void build() const;
  TapButton* makeButton(ButtonState& state, const char* defaultName);
  void setButtonAction(ButtonState& state, TapButton* built, const QIcon& icon, std::function<void()> onTapped);
  void setButtonVisible(ButtonState& state, TapButton* built, bool visible);
  TapButton* builtButton() const;
  TapButton* builtSecond() const;
  ProgressBar* builtBar() const;
  QLabel* builtLabel() const;

  mutable bool built_ = false;
  mutable QHBoxLayout* box_ = nullptr;
  mutable std::vector<QPointer<QWidget>> objects_;
  // What newFileRow asked for and what the objects will show when build() makes them.
  Kind kind_ = Kind::Bare;
  QString text_;
  double max_ = 1, value_ = 0;
  ButtonState first_, second_;
};

// Rows are made and changed on the GUI thread; other threads only hold and pass them.
using Row = QPointer<FileRow>;

// A send-queue row (button, bar with shortFormatter, label) or, with saveButton, a received-file
// row (button, bar, save button, label); its objects are made when first needed. GUI thread only.
// parent, when given, takes the row at once (cheaper than a later setParent).
FileRow* newFileRow(const QString& name, bool saveButton = false, QWidget* parent = nullptr);

}  // namespace zorv::app
