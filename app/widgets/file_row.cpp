/*
 * Keeps the state of transfer list rows and implements the small widgets and handles around them.
 * A setter that changes what a row shows stores the value and then calls changed, which passes the
 * line to the row's model; a row in no model just keeps the value. A bare row ignores changes to
 * its text, bar and buttons. RowButton and RowBar hold a plain pointer to a row they do not own,
 * so they must not outlive it.
 */
#include "widgets/file_row.hpp"

#include <algorithm>
#include <cmath>

#include <QPainter>

#include "widgets/progress.hpp"
#include "widgets/transfer_list_model.hpp"

namespace zorv::app {
namespace {
// Steps of the integer scale that stands for the whole range: a half full bar is at 500000.
constexpr int kScale = 1000000;
}

ElidingLabel::ElidingLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

// A width of zero lets a layout make the label narrower than its text; only the height comes from
// QLabel.
QSize ElidingLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

QSize ElidingLabel::sizeHint() const { return {0, QLabel::sizeHint().height()}; }

void ElidingLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QRect r = contentsRect();
  QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, r.width());
  // A cut name is still there whole, on hover.
  if (shown != text()) {
    // Set only when it differs, since this runs on every paint and setToolTip sends the widget an
    // event.
    if (toolTip() != text()) setToolTip(text());
  } else if (!toolTip().isEmpty()) {
    setToolTip(QString());
  }
  painter.setPen(palette().color(foregroundRole()));
  painter.drawText(r, static_cast<int>(alignment()), shown);
}

TapButton::TapButton(QWidget* parent) : QPushButton(parent) {
  connect(this, &QPushButton::clicked, this, [this] {
    if (auto f = onTapped) f();  // a copy: the handler may replace itself
  });
}

ProgressBar::ProgressBar(QWidget* parent) : QProgressBar(parent) {
  // The base class is named because setValue here is the double version, which only stores the
  // number until refresh.
  QProgressBar::setRange(0, kScale);
  QProgressBar::setValue(0);
  setTextVisible(true);
}

void ProgressBar::setMax(double max) { max_ = max; }
void ProgressBar::setValue(double value) { value_ = value; }
void ProgressBar::setFormatter(Formatter f) { formatter_ = std::move(f); }

void ProgressBar::refresh() {
  double span = max_ - min_;
  double frac = span > 0 ? std::clamp((value_ - min_) / span, 0.0, 1.0) : 0.0;
  int v = static_cast<int>(std::lround(frac * kScale));
  // QProgressBar skips a repaint when its integer stays the same, yet the text may have changed:
  // 4000 bytes more of 10000000000 move the bar by 0.4 steps. The update call below then redraws
  // the text.
  if (v != QProgressBar::value()) {
    QProgressBar::setValue(v);
  } else {
    update();
  }
}

QString ProgressBar::text() const {
  if (formatter_) return formatter_(*this);
  double span = max_ - min_;
  return QString::number(span > 0 ? static_cast<int>((value_ - min_) / span * 100) : 0) + "%";
}

FileRow::FileRow(QObject* parent) : QObject(parent) {}

FileRow::~FileRow() = default;

void FileRow::changed(bool reshaped) {
  if (model_) model_->rowChanged(this, reshaped);
}

void FileRow::setText(const QString& text) {
  if (kind_ == Kind::Bare || text_ == text) return;
  text_ = text;
  changed();
}

QString FileRow::text() const { return text_; }

void FileRow::setSizes(double size, std::optional<double> value) {
  if (kind_ == Kind::Bare) return;
  // An empty file gets a maximum of 0.1, so the bar still has a range and looks full by default;
  // shortFormatter shows no size for a maximum below 1.
  max_ = size > 0 ? size : 0.1;
  value_ = value.value_or(max_);
  changed();
}

void FileRow::setValue(double value) {
  if (kind_ == Kind::Bare || value_ == value) return;
  value_ = value;
  changed();
}

std::optional<std::pair<double, double>> FileRow::barValueMax() const {
  if (kind_ == Kind::Bare) return std::nullopt;
  return std::pair{value_, max_};
}

void FileRow::setAction(const QIcon& icon, std::function<void()> onTapped) {
  if (kind_ == Kind::Bare) return;
  first_.icon = icon;
  first_.onTapped = std::move(onTapped);
  changed();
}

void FileRow::setActionVisible(bool visible) {
  if (kind_ == Kind::Bare || first_.hidden == !visible) return;
  first_.hidden = !visible;
  changed(true);
}

void FileRow::setSecondAction(const QIcon& icon, std::function<void()> onTapped) {
  if (!hasSecondButton()) return;
  second_.icon = icon;
  second_.onTapped = std::move(onTapped);
  changed();
}

void FileRow::setSecondVisible(bool visible) {
  if (!hasSecondButton() || second_.hidden == !visible) return;
  second_.hidden = !visible;
  changed(true);
}

void FileRow::setButtonNames(const QString& first, const QString& second) {
  first_.name = first;
  second_.name = second;
}

QString FileRow::buttonName(bool second) const {
  const ButtonState& b = second ? second_ : first_;
  if (!b.name.isEmpty()) return b.name;
  return second ? QStringLiteral("rowSave") : QStringLiteral("rowButton");
}

bool FileRow::tap(bool second) {
  // False means the button is hidden or absent. A visible button without a handler still gives
  // true.
  if (second ? !secondVisible() : !actionVisible()) return false;
  if (auto f = second ? second_.onTapped : first_.onTapped) f();  // a copy: it may remove this row
  return true;
}

// The new row has neither parent nor model, so it belongs to the caller until a model takes it.
FileRow* newFileRow(const QString& name, bool saveButton) {
  auto* row = new FileRow;
  row->kind_ = saveButton ? FileRow::Kind::Received : FileRow::Kind::Queue;
  row->text_ = name;
  return row;
}

void RowButton::setVisible(bool visible) {
  if (second_) {
    row_->setSecondVisible(visible);
  } else {
    row_->setActionVisible(visible);
  }
}

void RowButton::setHandler(std::function<void()> fn) {
  if (second_) {
    // Icon and handler are set together, so the present icon is handed back to keep it.
    row_->setSecondAction(row_->secondIcon(), std::move(fn));
  } else {
    row_->setAction(row_->actionIcon(), std::move(fn));
  }
}

QString RowBar::text() const {
  // The row must have a bar: a bare row gives no pair to read. The pair is value first, maximum
  // second, the reverse of the formatter's arguments.
  auto b = row_->barValueMax();
  return QString::fromStdString(shortFormatter(0, b->second, b->first));
}

}  // namespace zorv::app
