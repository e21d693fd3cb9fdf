#include "widgets/status_label.hpp"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QPainter>
#include <QTextLayout>

namespace zorv::app {

StatusLabel::StatusLabel(const QString& text, int lines, QWidget* parent) : QLabel(text, parent), lines_(lines) {
  setWordWrap(true);
  setAlignment(Qt::AlignLeading | Qt::AlignTop);
  QSizePolicy policy(QSizePolicy::Preferred, lines > 0 ? QSizePolicy::Fixed : QSizePolicy::Preferred);
  policy.setHeightForWidth(lines == 0);
  setSizePolicy(policy);
  fitLines();
}

void StatusLabel::fitLines() {
  if (lines_ > 0) setFixedHeight(lines_ * fontMetrics().lineSpacing() + 2);
}

void StatusLabel::changeEvent(QEvent* e) {
  // Fonts loaded after the first paint change the lines' height.
  if (e->type() == QEvent::FontChange) fitLines();
  QLabel::changeEvent(e);
}

int StatusLabel::layOut(int width, QPainter* painter) {
  QString shown = text();
  shown.replace('\n', QChar::LineSeparator);
  QTextLayout layout(shown, font());
  QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  qreal y = 0;
  int count = 0, cutAt = -1;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    if (lines_ > 0 && count == lines_ - 1) cutAt = line.textStart();
    line.setLineWidth(std::max(width, 1));
    line.setPosition(QPointF(0, y));
    y += line.height();
    ++count;
  }
  layout.endLayout();
  bool cut = lines_ > 0 && count > lines_;
  if (painter) {
    QPoint at = contentsRect().topLeft();
    if (!cut) {
      layout.draw(painter, at);
    } else {
      // The lines before the last one as laid out; the rest of the text elided into the last, in
      // its middle: the end of a status (a file's extension, the cause of a failure) stays.
      for (int i = 0; i < lines_ - 1; ++i) layout.lineAt(i).draw(painter, at);
      QTextLine last = layout.lineAt(lines_ - 1);
      QString tail = shown.mid(cutAt);
      tail.replace(QChar::LineSeparator, ' ');
      QString rest = fontMetrics().elidedText(tail, Qt::ElideMiddle, std::max(width, 1));
      painter->drawText(QPointF(at.x(), at.y() + last.y() + last.ascent()), rest);
    }
    setToolTip(cut ? text() : QString());
  }
  return static_cast<int>(std::ceil(y));
}

int StatusLabel::heightForWidth(int width) const {
  if (lines_ > 0) return height();
  QMargins m = contentsMargins();
  int h = const_cast<StatusLabel*>(this)->layOut(width - m.left() - m.right(), nullptr) + m.top() + m.bottom();
  return std::max(h, minimumHeight());
}

QSize StatusLabel::sizeHint() const {
  // One line as wide as the text, as a label would like; the layout may give it less.
  QMargins m = contentsMargins();
  int w = fontMetrics().horizontalAdvance(text()) + m.left() + m.right() + 1;
  return {w, heightForWidth(w)};
}

QSize StatusLabel::minimumSizeHint() const {
  int w = 8 * fontMetrics().averageCharWidth();
  return {w, heightForWidth(w)};
}

void StatusLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(foregroundRole()));
  layOut(contentsRect().width(), &painter);
}

}  // namespace zorv::app
