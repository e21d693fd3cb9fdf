#include "widgets/file_row.hpp"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QPainter>

#include "widgets/progress.hpp"

namespace zorv::app {
namespace {
constexpr int kScale = 1000000;
}

ElidingLabel::ElidingLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

QSize ElidingLabel::minimumSizeHint() const { return {0, QLabel::minimumSizeHint().height()}; }

QSize ElidingLabel::sizeHint() const { return {0, QLabel::sizeHint().height()}; }

void ElidingLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QRect r = contentsRect();
  QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, r.width());
  // A cut name is still there whole, on hover.
  if (shown != text()) {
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

FileRow::FileRow(QWidget* parent) : QWidget(parent) {}

void FileRow::build() const {
  if (built_) return;
  built_ = true;
  auto* self = const_cast<FileRow*>(this);
  box_ = new QHBoxLayout(self);
  box_->setContentsMargins(0, 0, 0, 0);
  if (kind_ == Kind::Bare) return;
  TapButton* button = self->makeButton(self->first_, "rowButton");
  auto* bar = new ProgressBar(self);
  bar->setObjectName("rowBar");
  bar->setFormatter([](const ProgressBar& b) { return QString::fromStdString(shortFormatter(b)); });
  bar->setMax(max_);
  bar->setValue(value_);
  bar->refresh();
  // Bars of one width and names after them read as a column.
  bar->setFixedWidth(120);
  self->add(button);
  self->add(bar);
  if (kind_ == Kind::Received) self->add(self->makeButton(self->second_, "rowSave"));
  auto* label = new ElidingLabel(text_, self);
  label->setObjectName("rowLabel");
  label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  self->add(label);
  self->text_.clear();
}

TapButton* FileRow::makeButton(ButtonState& state, const char* defaultName) {
  auto* b = new TapButton(this);
  b->setObjectName(state.name.isEmpty() ? QString::fromLatin1(defaultName) : state.name);
  if (!state.icon.isNull()) b->setIcon(state.icon);
  b->onTapped = std::move(state.onTapped);
  if (state.hidden) b->hide();
  state = {};
  return b;
}

void FileRow::setButtonAction(ButtonState& state, TapButton* built, const QIcon& icon,
                              std::function<void()> onTapped) {
  if (!built_) {
    state.icon = icon;
    state.onTapped = std::move(onTapped);
  } else if (built) {
    built->onTapped = std::move(onTapped);
    built->setIcon(icon);
    built->update();
  }
}

void FileRow::setButtonVisible(ButtonState& state, TapButton* built, bool visible) {
  if (!built_) {
    state.hidden = !visible;
  } else if (built) {
    built->setVisible(visible);
  }
}

TapButton* FileRow::builtButton() const {
  return objects_.empty() ? nullptr : qobject_cast<TapButton*>(objects_[0].data());
}

ProgressBar* FileRow::builtBar() const {
  return objects_.size() < 2 ? nullptr : qobject_cast<ProgressBar*>(objects_[1].data());
}

TapButton* FileRow::builtSecond() const {
  return objects_.size() < 4 ? nullptr : qobject_cast<TapButton*>(objects_[2].data());
}

QLabel* FileRow::builtLabel() const {
  return objects_.empty() ? nullptr : qobject_cast<QLabel*>(objects_.back().data());
}

void FileRow::setText(const QString& text) {
  if (!built_) {
    text_ = text;
  } else if (auto* l = builtLabel()) {
    l->setText(text);
  }
}

QString FileRow::text() const {
  if (!built_) return text_;
  auto* l = builtLabel();
  return l ? l->text() : QString();
}

void FileRow::setSizes(double size, std::optional<double> value) {
  if (built_) return app::setSizes(builtBar(), size, value);
  max_ = size > 0 ? size : 0.1;
  value_ = value.value_or(max_);
}

void FileRow::setValue(double value) {
  if (!built_) {
    value_ = value;
  } else if (auto* b = builtBar()) {
    b->setValue(value);
    b->refresh();
  }
}

std::optional<std::pair<double, double>> FileRow::barValueMax() const {
  if (!built_) {
    if (kind_ == Kind::Bare) return std::nullopt;
    return std::pair{value_, max_};
  }
  auto* b = builtBar();
  if (!b) return std::nullopt;
  return std::pair{b->value(), b->max()};
}

void FileRow::setAction(const QIcon& icon, std::function<void()> onTapped) {
  setButtonAction(first_, builtButton(), icon, std::move(onTapped));
}

QIcon FileRow::actionIcon() const {
  if (!built_) return first_.icon;
  auto* b = builtButton();
  return b ? b->icon() : QIcon();
}

std::function<void()> FileRow::actionHandler() const {
  if (!built_) return first_.onTapped;
  auto* b = builtButton();
  return b ? b->onTapped : std::function<void()>();
}

void FileRow::setActionVisible(bool visible) { setButtonVisible(first_, builtButton(), visible); }

void FileRow::setSecondAction(const QIcon& icon, std::function<void()> onTapped) {
  setButtonAction(second_, builtSecond(), icon, std::move(onTapped));
}

void FileRow::setSecondVisible(bool visible) { setButtonVisible(second_, builtSecond(), visible); }

void FileRow::setButtonNames(const QString& first, const QString& second) {
  if (!built_) {
    first_.name = first;
    second_.name = second;
    return;
  }
  if (auto* b = builtButton()) b->setObjectName(first);
  if (auto* b = builtSecond()) b->setObjectName(second);
}

void FileRow::add(QWidget* object) {
  build();
  box_->addWidget(object);
  objects_.emplace_back(object);
}

const std::vector<QPointer<QWidget>>& FileRow::objects() const {
  build();
  return objects_;
}

QSize FileRow::sizeHint() const {
  build();
  return QWidget::sizeHint();
}

QSize FileRow::minimumSizeHint() const {
  build();
  return QWidget::minimumSizeHint();
}

void FileRow::setVisible(bool visible) {
  if (visible) build();
  QWidget::setVisible(visible);
}

bool FileRow::event(QEvent* e) {
  // Polished before it is first shown or laid out, whichever way that happens; but a row that
  // waits in a hidden holder (every widget made in a polished parent is polished soon after) is
  // left for its showing.
  if (e->type() == QEvent::Polish && !(parentWidget() && parentWidget()->isHidden())) build();
  return QWidget::event(e);
}

FileRow* newFileRow(const QString& name, bool saveButton, QWidget* parent) {
  auto* row = new FileRow(parent);
  row->kind_ = saveButton ? FileRow::Kind::Received : FileRow::Kind::Queue;
  row->text_ = name;
  return row;
}

}  // namespace zorv::app
