#include "widgets/tab_layout.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "look/theme.hpp"

namespace zorv::app {

QPushButton* tabIconButton(const char* icon, const char* name, const QString& text) {
  auto* b = new QPushButton(themeIcon(icon), text);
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
