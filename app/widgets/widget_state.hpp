// Locking and unlocking groups of widgets, and showing or hiding them.
#pragma once

#include <functional>
#include <initializer_list>
#include <vector>

#include <QString>

class QLineEdit;
class QWidget;

namespace zorv::app {

// Installs a change handler on an entry and marks it as having one, so that allEnabled leaves
// reverting its edits while locked to the handler itself.
void setChangeHandler(QLineEdit* entry, std::function<void(const QString&)> handler);
bool hasChangeHandler(const QLineEdit* entry);
// True while allEnabled keeps the entry locked (shown in italics).
bool isLocked(const QWidget* w);

// enable false locks, true unlocks, by kind: an entry (line or text edit) is shown in italics
// while locked and, unless it has a change handler, undoes every edit (its text stays selectable
// and copyable); a label is shown in italics; checks, buttons, selects and radio groups are
// disabled or enabled; a container is handled child by child. Every widget is then refreshed
// through the hand-off queue. Returns enable.
bool allEnabled(bool enable, const std::vector<QWidget*>& widgets);
void allShow(bool show, const std::vector<QWidget*>& widgets);

}  // namespace zorv::app
