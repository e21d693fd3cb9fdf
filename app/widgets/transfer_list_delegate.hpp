// How a transfer list looks and answers: a delegate that draws a line of the model as the row
// widgets would show it (button, bar, second button, label) by filling one set of those widgets,
// never shown, with the line's state and rendering them in place; and the view that puts it on
// screen. Only the lines in sight are drawn; the list of 20,000 files has no widget per file.
// Taps on a drawn button run the row's handler; with the keyboard, Delete taps the first button
// of the current line and Return the second one (else the first). GUI thread only.
#pragma once

#include <QListView>
#include <QHash>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QTimer>

#include "widgets/transfer_list_model.hpp"

class QHBoxLayout;

namespace zorv::app {

class TransferListDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  // received: lines with a second button (the received-files list).
  TransferListDelegate(TransferListModel* model, bool received, QObject* parent = nullptr);
  ~TransferListDelegate() override;

  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override;

  // The pointer left the view: no button is under it any more.
  void leave();

 signals:
  // The height of every line may have changed (a new font or style).
  void linesResized();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Which button of which line the pointer is over or pressed on.
  struct Spot {
    int line = -1;
    bool second = false;
    bool operator==(const Spot&) const = default;
  };
  // The stamp shows row at width; returns the line's row height (without the gap below it).
  int lay(const FileRow* row, int width) const;
  int rowHeight(bool first, bool second) const;
  // The button under pos (in the line's own coordinates), if one shows there.
  std::optional<bool> buttonAt(const FileRow* row, int width, QPoint pos) const;
  void repaint(const Spot& spot, QWidget* viewport) const;

  TransferListModel* model_;
  bool received_;
  QWidget* stamp_;
  QHBoxLayout* box_;
  TapButton* first_;
  ProgressBar* bar_;
  TapButton* second_ = nullptr;
  ElidingLabel* label_;
  int gap_ = 0;
  mutable int heights_[2][2] = {{-1, -1}, {-1, -1}};
  // The last picture of each line drawn, with what it showed: a line repainted unchanged (a
  // layout pass, a scroll back) is drawn again without composing it.
  struct Picture {
    QString text;
    double value = 0, max = 0;
    qint64 firstIcon = 0, secondIcon = 0;
    int width = 0, look = 0;  // look: visibility, hover, press, enabled, focus
    int generation = 0;
    QRgb background = 0;
    QPixmap pixmap;
    bool operator==(const Picture& o) const {
      return text == o.text && value == o.value && max == o.max && firstIcon == o.firstIcon &&
             secondIcon == o.secondIcon && width == o.width && look == o.look && generation == o.generation &&
             background == o.background;
    }
  };
  mutable QHash<const FileRow*, Picture> pictures_;
  int generation_ = 0;
  Spot hover_, pressed_;
};

class TransferListView : public QListView {
  Q_OBJECT
 public:
  TransferListView(TransferListModel* model, bool received, QWidget* parent = nullptr);
  TransferListModel* transfers() const { return model_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  TransferListModel* model_;
  TransferListDelegate* delegate_;
  QTimer relayout_;
};

// The view of the transfer list inside container (filling it, found again by transferViewOf).
TransferListView* attachTransferList(QWidget* container, TransferListModel* model, bool received);
TransferListView* transferViewOf(QWidget* container);

}  // namespace zorv::app
