// The pieces the Send and Receive tabs lay out alike: named icon buttons, the code row (buttons
// on the left, the entry taking the rest) and the column of the top part over a scrolled list.
#pragma once

#include <functional>
#include <initializer_list>

#include <QString>

class QLayout;
class QObject;
class QLineEdit;
class QPushButton;
class QWidget;

namespace zorv::app {

QPushButton* tabIconButton(const char* icon, const char* name, const QString& text = {});
// The same, for a row it shares with others: narrower than its text where the row is short (a long
// translation), its text then cut with an ellipsis and whole in the tooltip.
QPushButton* tabNarrowButton(const char* icon, const char* name, const QString& text, QWidget* parent = nullptr);
QWidget* tabCodeRow(std::initializer_list<QWidget*> buttons, QLineEdit* code);
// page gets top above list, which scrolls vertically only (the scroll area is named scrollName).
void tabColumn(QWidget* page, QLayout* top, QWidget* list, const char* scrollName);

}  // namespace zorv::app
