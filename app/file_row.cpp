#include "file_row.hpp"

#include <algorithm>
#include <cmath>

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

FileRow::FileRow(QWidget* parent) : QWidget(parent), box_(new QHBoxLayout(this)) {
  box_->setContentsMargins(0, 0, 0, 0);
}

void FileRow::add(QWidget* object) {
  box_->addWidget(object);
  objects_.emplace_back(object);
}

FileRow* newFileRow(const QString& name, bool saveButton) {
  auto* row = new FileRow;
  auto* button = new TapButton(row);
  button->setObjectName("rowButton");
  auto* bar = new ProgressBar(row);
  bar->setObjectName("rowBar");
  bar->setFormatter([](const ProgressBar& b) { return QString::fromStdString(shortFormatter(b)); });
  row->add(button);
  row->add(bar);
  if (saveButton) {
    auto* save = new TapButton(row);
    save->setObjectName("rowSave");
    row->add(save);
  }
  auto* label = new QLabel(name, row);
  label->setObjectName("rowLabel");
  label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
  row->add(label);
  return row;
}

}  // namespace zorv::app
