#include "widgets/widget_state.hpp"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextEdit>

#include "core/do_monitor.hpp"

namespace zorv::app {
namespace {

constexpr const char* kChangeHandler = "zorvChangeHandler";
constexpr const char* kLocked = "zorvLocked";
constexpr const char* kLockedText = "zorvLockedText";
constexpr const char* kReverter = "zorvReverter";

void setItalic(QWidget* w, bool italic) {
  QFont f = w->font();
  f.setItalic(italic);
  w->setFont(f);
}

// A locked entry without a handler of its own gets one that puts back the text it had when it
// was locked; it stays connected afterwards and does nothing while the entry is unlocked.
void lockEntry(QLineEdit* e, bool lock) {
  setItalic(e, lock);
  e->setProperty(kLocked, lock);
  if (hasChangeHandler(e)) return;
  if (lock) e->setProperty(kLockedText, e->text());
  if (lock && !e->property(kReverter).toBool()) {
    e->setProperty(kReverter, true);
    QObject::connect(e, &QLineEdit::textEdited, e, [e] {
      if (!e->property(kLocked).toBool()) return;
      QString keep = e->property(kLockedText).toString();
      if (e->text() != keep) e->setText(keep);
    });
  }
}

void lockTextEdit(QWidget* w, bool lock) {
  setItalic(w, lock);
  w->setProperty(kLocked, lock);
  // A read-only text edit keeps its text selectable and copyable, which is what a locked entry
  // must offer; the flag is only dropped again when this lock set it.
  auto apply = [&](auto* edit) {
    if (lock && !edit->isReadOnly()) {
      edit->setReadOnly(true);
      w->setProperty(kReverter, true);
    } else if (!lock && w->property(kReverter).toBool()) {
      edit->setReadOnly(false);
      w->setProperty(kReverter, false);
    }
  };
  if (auto* p = qobject_cast<QPlainTextEdit*>(w)) apply(p);
  if (auto* t = qobject_cast<QTextEdit*>(w)) apply(t);
}

void handle(bool enable, QWidget* w) {
  if (!w) return;
  if (auto* e = qobject_cast<QLineEdit*>(w)) {
    lockEntry(e, !enable);
  } else if (qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QTextEdit*>(w)) {
    lockTextEdit(w, !enable);
  } else if (auto* l = qobject_cast<QLabel*>(w)) {
    setItalic(l, !enable);
    l->setProperty(kLocked, !enable);
  } else if (qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractButton*>(w) ||
             (qobject_cast<QGroupBox*>(w) && qobject_cast<QGroupBox*>(w)->isCheckable())) {
    w->setEnabled(enable);
  } else {
    const auto children = w->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* c : children) handle(enable, c);
  }
  QPointer<QWidget> guard(w);
  Bounce(doMonitor(), [guard] {
    if (guard) guard->update();
  });
}

}  // namespace

void setChangeHandler(QLineEdit* entry, std::function<void(const QString&)> handler) {
  entry->setProperty(kChangeHandler, true);
  QObject::connect(entry, &QLineEdit::textChanged, entry, std::move(handler));
}

bool hasChangeHandler(const QLineEdit* entry) { return entry->property(kChangeHandler).toBool(); }

bool isLocked(const QWidget* w) { return w->property(kLocked).toBool(); }

bool allEnabled(bool enable, const std::vector<QWidget*>& widgets) {
  for (QWidget* w : widgets) handle(enable, w);
  return enable;
}

void allShow(bool show, const std::vector<QWidget*>& widgets) {
  for (QWidget* w : widgets) {
    if (w) w->setVisible(show);
  }
}

}  // namespace zorv::app
