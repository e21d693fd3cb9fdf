/*
 * Keeps the choice in Selected and Options and treats the combo box's own items as a mirror of
 * them. User choices, arrow keys and the setters meet in updateSelected, which stores the text,
 * runs the handler and refreshes the mirror. A binding uses the same path: its handler writes the
 * preference, and its listener brings outside changes back through SetSelected. Painting reads
 * Selected, not the current item.
 */
#include "prefs/select_widget.hpp"

#include <algorithm>

#include <QAbstractItemView>
#include <QKeyEvent>
#include <QScreen>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QWheelEvent>

#include "base/log.hpp"
#include "prefs/prefs.hpp"

namespace zorv::app {
namespace {

constexpr const char* kDefaultPlaceHolder = "(Select one)";

}  // namespace

Select::Select(QWidget* parent) : QComboBox(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  // activated fires for every user choice, also of the current item.
  connect(this, &QComboBox::activated, this, [this](int i) {
    // Options may have been changed directly without a Refresh, so the item's index can lie past
    // their end.
    if (i >= 0 && i < static_cast<int>(Options.size())) updateSelected(Options[static_cast<size_t>(i)]);
  });
}

Select::~Select() { Unbind(); }

void Select::updateSelected(const std::string& text) {
  // Stored before the handler runs, because writeData reads Selected and not its argument.
  Selected = text;
  if (OnChanged) {
    auto handler = OnChanged;  // the handler may replace OnChanged
    handler(text);
  }
  Refresh();
}

void Select::SetSelected(const std::string& text) {
  auto options = Options;  // a handler may change the options while we walk them
  for (const auto& o : options)
    if (o == text) updateSelected(text);
}

void Select::SetSelectedIndex(int i) {
  if (i >= 0 && i < static_cast<int>(Options.size())) updateSelected(Options[static_cast<size_t>(i)]);
}

void Select::ClearSelected() { updateSelected(""); }

int Select::SelectedIndex() const {
  for (size_t i = 0; i < Options.size(); ++i)
    if (Options[i] == Selected) return static_cast<int>(i);
  return -1;
}

void Select::SetOptions(std::vector<std::string> options) {
  Options = std::move(options);
  Refresh();
}

void Select::syncItems() {
  // The rebuild must not look like a choice to listeners of the combo box. Filling an empty box
  // also makes its first item current, so the index is set again at the end; it is -1 when
  // Selected is no option.
  QSignalBlocker block(this);
  bool same = count() == static_cast<int>(Options.size());
  for (int i = 0; same && i < count(); ++i) same = itemText(i).toStdString() == Options[static_cast<size_t>(i)];
  if (!same) {
    clear();
    for (const auto& o : Options) addItem(QString::fromStdString(o));
  }
  setCurrentIndex(SelectedIndex());
}

const std::string& Select::shownText() {
  if (PlaceHolder.empty()) PlaceHolder = kDefaultPlaceHolder;
  return Selected.empty() ? PlaceHolder : Selected;
}

void Select::Refresh() {
  if (PlaceHolder.empty()) PlaceHolder = kDefaultPlaceHolder;
  syncItems();
  setToolTip(QString::fromStdString(Selected));
  updateGeometry();
  update();
}

void Select::showPopup() {
  if (!isEnabled()) return;
  if (BeforePopup) BeforePopup();
  // Picks up what BeforePopup put into Options, so the hook need not call Refresh.
  syncItems();
  QComboBox::showPopup();
  // Some styles centre the list on the current item, over the field and the tab bar above it:
  // it opens below the field instead, or above it where the screen ends.
  if (QWidget* popup = view() ? view()->window() : nullptr; popup && popup != window()) {
    QPoint below = mapToGlobal(QPoint(0, height()));
    QRect screen = this->screen() ? this->screen()->availableGeometry() : QRect();
    // A field at y 1000, 30 high, with a list of 200 on a screen ending at 1079: 1030 + 200 passes
    // the end, so the list goes to 1000 - 200 = 800. The move below keeps its top from leaving the
    // screen.
    if (screen.isValid() && below.y() + popup->height() > screen.bottom())
      below.setY(mapToGlobal(QPoint(0, 0)).y() - popup->height());
    popup->move(below.x(), std::max(below.y(), screen.isValid() ? screen.top() : below.y()));
  }
}

void Select::keyPressEvent(QKeyEvent* e) {
  int n = static_cast<int>(Options.size());
  switch (e->key()) {
    case Qt::Key_Space:
    case Qt::Key_Up:
    case Qt::Key_Down:
      showPopup();
      break;
    case Qt::Key_Right:
      if (n > 0) {
        int i = SelectedIndex();
        // With three options, Right goes from 2 to 0 and Left from 0 to 2; with nothing selected
        // they start at 0 and 2. The check on n keeps the remainder from dividing by zero.
        updateSelected(Options[static_cast<size_t>(i < 0 ? 0 : (i + 1) % n)]);
      }
      break;
    case Qt::Key_Left:
      if (n > 0) {
        int i = SelectedIndex();
        updateSelected(Options[static_cast<size_t>(i <= 0 ? n - 1 : i - 1)]);
      }
      break;
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      QWidget::keyPressEvent(e);  // focus moves on
      return;
    default:
      break;
  }
  e->accept();
}

// Scrolling over the field must not change a relay host under the user's hand.
void Select::wheelEvent(QWheelEvent* e) { e->ignore(); }

// Drawn by hand because Selected may be no option, and then the combo box has no current item to
// show. Text too long for the field is elided; the tooltip set in Refresh has it whole.
void Select::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionComboBox opt;
  initStyleOption(&opt);
  opt.currentText = QString::fromStdString(shownText());
  opt.currentIcon = QIcon();
  if (!isEnabled()) opt.palette.setCurrentColorGroup(QPalette::Disabled);
  painter.drawComplexControl(QStyle::CC_ComboBox, opt);
  QRect text = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
  painter.setPen(opt.palette.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
  painter.drawText(text, static_cast<int>(Alignment | Qt::AlignVCenter),
                   fontMetrics().elidedText(opt.currentText, Qt::ElideRight, text.width()));
}

QSize Select::minimumSizeHint() const {
  QSize s = QComboBox::minimumSizeHint();
  std::string ph = PlaceHolder.empty() ? kDefaultPlaceHolder : PlaceHolder;
  int w = fontMetrics().horizontalAdvance(QString::fromStdString(ph)) + 48;
  return {std::max(s.width(), w), s.height()};
}

QSize Select::sizeHint() const { return minimumSizeHint(); }

// Keeps a bare pointer to p, which must outlive the binding, since Unbind and the destructor call
// it. A stored value that is no option leaves both the selection and the preference as they were.
void Select::Bind(Preferences& p, const std::string& key) {
  Unbind();
  boundPrefs_ = &p;
  boundKey_ = key;
  listenId_ = p.Listen(key, [this](const std::string&) {
    // Preference listeners run on the writer's thread; the widget is touched on the GUI thread.
    QMetaObject::invokeMethod(this, [this] { updateFromData(); }, Qt::AutoConnection);
  });
  OnChanged = [this](const std::string&) { writeData(); };
  updateFromData();
}

void Select::Unbind() {
  if (!boundPrefs_) return;
  OnChanged = nullptr;
  boundPrefs_->Unlisten(listenId_);
  boundPrefs_ = nullptr;
  boundKey_.clear();
  listenId_ = 0;
}

void Select::updateFromData() {
  // A call queued by the listener can arrive after Unbind. The value is read afresh, so a late
  // call sees the newest one.
  if (!boundPrefs_) return;
  std::string value = boundPrefs_->String(boundKey_);
  SetSelected(value);
}

void Select::writeData() {
  if (!boundPrefs_) return;
  // Ends the circle between widget and preference: a stored value that becomes the selection runs
  // OnChanged, which comes back here, finds both equal and writes nothing.
  if (boundPrefs_->String(boundKey_) == Selected) return;
  if (auto r = boundPrefs_->SetString(boundKey_, Selected); !r)
    LOG_ERROR("Failed to set binding value to {}: {}", Selected, r.error().what());
}

}  // namespace zorv::app
