#include "widgets/transfer_list_delegate.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QToolTip>
#include <QVBoxLayout>

#include "widgets/progress.hpp"

namespace zorv::app {

TransferListDelegate::TransferListDelegate(TransferListModel* model, bool received, QObject* parent)
    : QStyledItemDelegate(parent), model_(model), received_(received) {
  // The widgets a row used to be made of, laid out as they were; never shown, only rendered.
  stamp_ = new QWidget;
  stamp_->setAttribute(Qt::WA_DontShowOnScreen);
  box_ = new QHBoxLayout(stamp_);
  box_->setContentsMargins(0, 0, 0, 0);
  first_ = new TapButton(stamp_);
  first_->setObjectName(received ? "recvRemove" : "rowButton");
  bar_ = new ProgressBar(stamp_);
  bar_->setObjectName("rowBar");
  bar_->setFormatter([](const ProgressBar& b) { return QString::fromStdString(shortFormatter(b)); });
  // Bars of one width and names after them read as a column.
  bar_->setFixedWidth(120);
  box_->addWidget(first_);
  box_->addWidget(bar_);
  if (received) {
    second_ = new TapButton(stamp_);
    second_->setObjectName("recvSave");
    box_->addWidget(second_);
  }
  // Every row's buttons show an icon, and a button's height depends on whether it has one.
  QPixmap blank(16, 16);
  blank.fill(Qt::transparent);
  first_->setIcon(QIcon(blank));
  if (second_) second_->setIcon(QIcon(blank));
  label_ = new ElidingLabel(QString(), stamp_);
  label_->setObjectName("rowLabel");
  label_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  label_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  box_->addWidget(label_);
  // The gap the rows had between them in their vertical box.
  QWidget column;
  auto* v = new QVBoxLayout(&column);
  gap_ = std::max(0, v->spacing());
  stamp_->ensurePolished();
  stamp_->installEventFilter(this);
  label_->installEventFilter(this);
}

TransferListDelegate::~TransferListDelegate() { delete stamp_; }

bool TransferListDelegate::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::PolishRequest:
      for (auto& row : heights_)
        for (int& h : row) h = -1;
      ++generation_;
      pictures_.clear();
      emit linesResized();
      break;
    default:
      break;
  }
  return QStyledItemDelegate::eventFilter(watched, event);
}

int TransferListDelegate::rowHeight(bool first, bool second) const {
  int& h = heights_[first][second];
  if (h < 0) {
    first_->setVisible(first);
    if (second_) second_->setVisible(second);
    box_->invalidate();
    h = box_->sizeHint().height();
  }
  return h;
}

int TransferListDelegate::lay(const FileRow* row, int width) const {
  bool first = row->actionVisible(), second = row->secondVisible();
  int h = rowHeight(first, second);
  bool reshaped = first_->isHidden() == first || (second_ && second_->isHidden() == second);
  first_->setVisible(first);
  if (first) first_->setIcon(row->actionIcon());
  if (second_) {
    second_->setVisible(second);
    if (second) second_->setIcon(row->secondIcon());
  }
  if (auto b = row->barValueMax()) {
    bar_->setMax(b->second);
    bar_->setValue(b->first);
    bar_->refresh();
  }
  label_->setText(row->text());
  if (reshaped) box_->invalidate();
  stamp_->resize(width, h);
  box_->setGeometry(QRect(0, 0, width, h));
  return h;
}

QSize TransferListDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
  FileRow* row = model_->rowAt(index.row());
  if (!row) return {};
  return {box_->minimumSize().width(), rowHeight(row->actionVisible(), row->secondVisible()) + gap_};
}

void TransferListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  FileRow* row = model_->rowAt(index.row());
  if (!row) return;
  bool enabled = option.state & QStyle::State_Enabled;
  bool focus = (option.state & QStyle::State_HasFocus) && option.widget && option.widget->hasFocus();
  Spot first{index.row(), false}, second{index.row(), true};
  auto bar = row->barValueMax().value_or(std::pair<double, double>{0, 0});
  Picture want;
  want.text = row->text();
  want.value = bar.first;
  want.max = bar.second;
  want.firstIcon = row->actionVisible() ? row->actionIcon().cacheKey() : 0;
  want.secondIcon = row->secondVisible() ? row->secondIcon().cacheKey() : 0;
  want.width = option.rect.width();
  want.look = row->actionVisible() | row->secondVisible() << 1 | (hover_ == first) << 2 | (hover_ == second) << 3 |
              (pressed_ == first) << 4 | (pressed_ == second) << 5 | enabled << 6 | focus << 7;
  want.generation = generation_;
  want.background = option.palette.color(QPalette::Window).rgba();
  if (auto it = pictures_.constFind(row); it != pictures_.constEnd() && *it == want) {
    painter->drawPixmap(option.rect.topLeft(), it->pixmap);
    return;
  }
  int h = lay(row, option.rect.width());
  if (stamp_->isEnabled() != enabled) stamp_->setEnabled(enabled);
  // The hovered or pressed button looks as a real one would.
  auto mark = [&](TapButton* b, const Spot& here) {
    b->setAttribute(Qt::WA_UnderMouse, hover_ == here);
    b->setDown(pressed_ == here && hover_ == here);
  };
  mark(first_, first);
  if (second_) mark(second_, second);
  // Through a picture of the line: rendering straight into the view's painter draws nothing
  // while the view is itself being grabbed.
  qreal ratio = option.widget ? option.widget->devicePixelRatioF() : 1.0;
  want.pixmap = QPixmap(QSize(option.rect.width(), h) * ratio);
  want.pixmap.setDevicePixelRatio(ratio);
  // On the list's own background, so rounded corners blend as they did on the rows' widgets.
  want.pixmap.fill(option.palette.color(QPalette::Window));
  stamp_->render(&want.pixmap, QPoint(), QRegion(0, 0, option.rect.width(), h), QWidget::DrawChildren);
  first_->setAttribute(Qt::WA_UnderMouse, false);
  first_->setDown(false);
  if (second_) {
    second_->setAttribute(Qt::WA_UnderMouse, false);
    second_->setDown(false);
  }
  if (focus) {
    QPainter p(&want.pixmap);
    QStyleOptionFocusRect frame;
    frame.initFrom(option.widget);
    frame.rect = QRect(0, 0, option.rect.width(), h);
    frame.backgroundColor = option.palette.color(QPalette::Window);
    option.widget->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &frame, &p, option.widget);
  }
  painter->drawPixmap(option.rect.topLeft(), want.pixmap);
  // A screenful or two of lines; the pictures of lines long gone are dropped together.
  if (pictures_.size() > 400) pictures_.clear();
  pictures_.insert(row, std::move(want));
}

std::optional<bool> TransferListDelegate::buttonAt(const FileRow* row, int width, QPoint pos) const {
  lay(row, width);
  if (!first_->isHidden() && first_->geometry().contains(pos)) return false;
  if (second_ && !second_->isHidden() && second_->geometry().contains(pos)) return true;
  return std::nullopt;
}

void TransferListDelegate::repaint(const Spot& spot, QWidget* viewport) const {
  if (spot.line < 0 || !viewport) return;
  if (auto* view = qobject_cast<QAbstractItemView*>(viewport->parentWidget()))
    viewport->update(view->visualRect(model_->index(spot.line)));
}

void TransferListDelegate::leave() {
  Spot old = hover_;
  hover_ = {};
  pressed_ = {};
  if (auto* view = qobject_cast<QAbstractItemView*>(parent())) repaint(old, view->viewport());
}

bool TransferListDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                       const QModelIndex& index) {
  auto type = event->type();
  if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
      type != QEvent::MouseButtonDblClick)
    return false;
  FileRow* row = model_->rowAt(index.row());
  auto* viewport = const_cast<QWidget*>(option.widget ? qobject_cast<const QAbstractItemView*>(option.widget)->viewport() : nullptr);
  if (!row) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  std::optional<bool> at = buttonAt(row, option.rect.width(), mouse->position().toPoint() - option.rect.topLeft());
  Spot here = at ? Spot{index.row(), *at} : Spot{};
  if (here != hover_) {
    repaint(hover_, viewport);
    hover_ = here;
    repaint(hover_, viewport);
  }
  if (mouse->button() != Qt::LeftButton) return type == QEvent::MouseMove ? false : at.has_value();
  if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
    pressed_ = here;
    repaint(here, viewport);
    return at.has_value();
  }
  // A release over the button it was pressed on is a tap; the handler runs after this event,
  // as it may drop the row or the whole list.
  bool tap = at && pressed_ == here;
  repaint(pressed_, viewport);
  pressed_ = {};
  if (tap) {
    Row r(row);
    bool second = *at;
    QMetaObject::invokeMethod(this, [r, second] {
      if (r) r->tap(second);
    }, Qt::QueuedConnection);
  }
  return at.has_value();
}

bool TransferListDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
  FileRow* row = model_->rowAt(index.row());
  if (!row || event->type() != QEvent::ToolTip) return QStyledItemDelegate::helpEvent(event, view, option, index);
  // A cut name is still there whole, on hover.
  lay(row, option.rect.width());
  QRect r = label_->contentsRect();
  if (label_->fontMetrics().horizontalAdvance(row->text()) > r.width()) {
    QToolTip::showText(event->globalPos(), row->text(), view);
  } else {
    QToolTip::hideText();
  }
  return true;
}

TransferListView::TransferListView(TransferListModel* model, bool received, QWidget* parent)
    : QListView(parent), model_(model) {
  setObjectName(received ? "recvListView" : "sendQueueView");
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setSelectionMode(QAbstractItemView::NoSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setMouseTracking(true);
  // The rows sat on the tab's own background, not on an entry's.
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  delegate_ = new TransferListDelegate(model, received, this);
  setItemDelegate(delegate_);
  setModel(model);
  // Laying the lines out again walks all of them: a receive that shows the buttons of 20,000 rows
  // one by one gets a pass every so often, not one per row.
  relayout_.setSingleShot(true);
  relayout_.setInterval(100);
  connect(&relayout_, &QTimer::timeout, this, [this] { scheduleDelayedItemsLayout(); });
  auto later = [this] {
    if (!relayout_.isActive()) relayout_.start();
  };
  connect(model, &TransferListModel::linesReshaped, this, later);
  connect(delegate_, &TransferListDelegate::linesResized, this, later);
  // New or dropped lines are laid out by the view itself: a pending pass is no longer needed.
  connect(model, &QAbstractItemModel::modelReset, &relayout_, &QTimer::stop);
}

void TransferListView::keyPressEvent(QKeyEvent* event) {
  FileRow* row = model_->rowAt(currentIndex().row());
  bool remove = event->key() == Qt::Key_Delete, enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (row && (remove || enter)) {
    if (remove) {
      row->tap(false);
    } else if (!row->tap(true)) {
      row->tap(false);
    }
    return;
  }
  QListView::keyPressEvent(event);
}

void TransferListView::mouseMoveEvent(QMouseEvent* event) {
  if (!indexAt(event->position().toPoint()).isValid()) delegate_->leave();
  QListView::mouseMoveEvent(event);
}

void TransferListView::leaveEvent(QEvent* event) {
  delegate_->leave();
  QListView::leaveEvent(event);
}

TransferListView* attachTransferList(QWidget* container, TransferListModel* model, bool received) {
  auto* view = new TransferListView(model, received, container);
  auto* box = new QVBoxLayout(container);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(view);
  return view;
}

TransferListView* transferViewOf(QWidget* container) {
  return container ? container->findChild<TransferListView*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

}  // namespace zorv::app
