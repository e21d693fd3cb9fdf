#include "file_row.hpp"

#include <algorithm>
#include <cmath>

#include <QEvent>

#include "progress.hpp"

namespace zorv::app {
namespace {
constexpr int kScale = 1000000;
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
  if (auto recipe = std::move(self->recipe_)) recipe(*self);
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
  // Polished before it is first shown or laid out, whichever way that happens.
  if (e->type() == QEvent::Polish) build();
  return QWidget::event(e);
}

FileRow* newFileRow(const QString& name, bool saveButton) {
  auto* row = new FileRow;
  row->recipe_ = [name, saveButton](FileRow& r) {
    auto* button = new TapButton(&r);
    button->setObjectName("rowButton");
    auto* bar = new ProgressBar(&r);
    bar->setObjectName("rowBar");
    bar->setFormatter([](const ProgressBar& b) { return QString::fromStdString(shortFormatter(b)); });
    r.add(button);
    r.add(bar);
    if (saveButton) {
      auto* save = new TapButton(&r);
      save->setObjectName("rowSave");
      r.add(save);
    }
    auto* label = new QLabel(name, &r);
    label->setObjectName("rowLabel");
    label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    r.add(label);
  };
  return row;
}

}  // namespace zorv::app
