#include "widgets/tab_layout.hpp"

#include <algorithm>

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include "look/theme.hpp"

namespace zorv::app {

QPushButton* tabIconButton(const char* icon, const char* name, const QString& text) {
  auto* b = new QPushButton(themeIcon(icon), text);
  b->setObjectName(name);
  return b;
}

namespace {

class NarrowButton : public QPushButton {
 public:
  NarrowButton(const QIcon& icon, const QString& text, QWidget* parent) : QPushButton(icon, text, parent) {
    setToolTip(text);
    // A push button's own policy takes its size hint for the least it may have.
    setSizePolicy(QSizePolicy::Preferred, sizePolicy().verticalPolicy());
  }
  QSize minimumSizeHint() const override {
    // The icon and a few letters; the size hint keeps the whole text, so it grows back with room.
    QSize s = QPushButton::minimumSizeHint();
    s.setWidth(std::min(s.width(), chrome() + 4 * fontMetrics().averageCharWidth()));
    return s;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = fontMetrics().elidedText(text(), Qt::ElideRight, std::max(width() - chrome(), 0));
    painter.drawControl(QStyle::CE_PushButton, option);
  }

 private:
  // What the button needs besides its text: icon, spacing, padding.
  int chrome() const { return QPushButton::sizeHint().width() - fontMetrics().horizontalAdvance(text()); }
};

}  // namespace

QPushButton* tabNarrowButton(const char* icon, const char* name, const QString& text, QWidget* parent) {
  auto* b = new NarrowButton(themeIcon(icon), text, parent);
  b->setObjectName(name);
  return b;
}

QWidget* tabCodeRow(std::initializer_list<QWidget*> buttons, QLineEdit* code) {
  auto* row = new QWidget;
  auto* box = new QHBoxLayout(row);
  box->setContentsMargins(0, 0, 0, 0);
  for (QWidget* b : buttons) box->addWidget(b);
  box->addWidget(code, 1);
  return row;
}

void tabColumn(QWidget* page, QLayout* top, QWidget* list, const char* scrollName) {
  auto* scroll = new QScrollArea;
  scroll->setObjectName(scrollName);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(list);
  auto* column = new QVBoxLayout(page);
  column->addLayout(top);
  column->addWidget(scroll, 1);
}

}  // namespace zorv::app
