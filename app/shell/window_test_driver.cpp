#include "shell/window_test_driver.hpp"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include <QAbstractButton>
#include <QClipboard>
#include <QDialog>
#include <QComboBox>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMainWindow>
#include <QPointer>
#include <QTabBar>
#include <QTabWidget>

#include "base/log.hpp"
#include "core/shell.hpp"
#include "core/shell_env.hpp"
#include "widgets/file_row.hpp"
#include "look/fonts.hpp"
#include "look/i18n.hpp"
#include "prefs/select_widget.hpp"
#include "send/send_latest.hpp"
#include "widgets/toast.hpp"
#include "widgets/transfer_list_delegate.hpp"

namespace zorv::app {
namespace {

QString oneLine(QString s) { return s.replace('\\', "\\\\").replace('\n', "\\n"); }

// The live widget of that name (a rebuild of the tabs leaves none of the old ones). Found once
// and kept: a driver polls every few milliseconds, and walking a window that holds thousands of
// rows for each question made the driven window itself slow.
// Widgets of the window itself or of a dialog it opened (a dialog is a window of its own).
bool ofWindow(QWidget* w, QMainWindow* window) {
  QWidget* top = w->window();
  return top == window || (top->parentWidget() && top->parentWidget()->window() == window && top->isVisible());
}

// The pixels of a picture that differ clearly from its most common colour (its background): what
// a user sees drawn on a widget.
int inkedPixels(const QImage& picture) {
  QImage im = picture.convertToFormat(QImage::Format_RGB32);
  QHash<QRgb, int> counts;
  for (int y = 0; y < im.height(); ++y)
    for (int x = 0; x < im.width(); ++x) ++counts[im.pixel(x, y)];
  QRgb background = 0;
  int most = -1;
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (it.value() > most) std::tie(background, most) = std::pair{it.key(), it.value()};
  }
  int inked = 0;
  for (int y = 0; y < im.height(); ++y) {
    for (int x = 0; x < im.width(); ++x) {
      QRgb p = im.pixel(x, y);
      int d = std::abs(qRed(p) - qRed(background)) + std::abs(qGreen(p) - qGreen(background)) +
              std::abs(qBlue(p) - qBlue(background));
      if (d > 60) ++inked;
    }
  }
  return inked;
}

QWidget* named(QMainWindow* window, const QString& name) {
  static QHash<QString, QPointer<QWidget>> found;
  if (QWidget* w = found.value(name); w && ofWindow(w, window) && w->objectName() == name) return w;
  for (QWidget* w : window->findChildren<QWidget*>(name)) {
    if (ofWindow(w, window)) {
      found.insert(name, w);
      return w;
    }
  }
  found.remove(name);
  return nullptr;
}

// Every text the window and its dialogs show now: labels, buttons, entries' placeholders, tab
// titles and tool tips, one per line.
QString visibleTexts(QMainWindow* window) {
  QStringList out;
  auto add = [&](const QString& t) {
    if (!t.trimmed().isEmpty()) out << t;
  };
  for (QWidget* w : window->findChildren<QWidget*>()) {
    if (!w->isVisible() || !ofWindow(w, window)) continue;
    add(w->toolTip());
    if (auto* l = qobject_cast<QLabel*>(w)) add(l->text());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) add(b->text());
    if (auto* e = qobject_cast<QLineEdit*>(w)) add(e->placeholderText());
    if (auto* g = qobject_cast<QGroupBox*>(w)) add(g->title());
    if (auto* c = qobject_cast<QComboBox*>(w)) add(c->currentText());
    if (auto* t = qobject_cast<QTabBar*>(w))
      for (int i = 0; i < t->count(); ++i) add(t->tabText(i));
  }
  return out.join('\n');
}

QString answer(QMainWindow* window, const QString& line) {
  // A driver may ask before the first paint, for widgets of a tab built after it.
  buildHiddenTabs();
  QString verb = line.section(' ', 0, 0), name = line.section(' ', 1, 1), rest = line.section(' ', 2);
  if (verb == "clip") return oneLine(QGuiApplication::clipboard()->text());
  if (verb == "setclip") {  // the rest of the line, with "\n" a line end and "\\" a backslash
    QString text, raw = line.section(' ', 1);
    for (qsizetype i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) {
        ++i;
        text += raw[i] == 'n' ? QChar('\n') : raw[i];
      } else {
        text += raw[i];
      }
    }
    QGuiApplication::clipboard()->setText(text);
    return "ok";
  }
  if (verb == "fonts") return defaultFontsLoaded() ? "1" : "0";
  if (verb == "fontchain") return QGuiApplication::font().families().join('|');  // the families text is drawn in
  if (verb == "queued") {  // every queued row staged: what the Send press asks for
    return sendtab::queueReady() ? "1" : "0";
  }
  if (verb == "untranslated") {  // texts shown through the catalogue that it does not hold
    QStringList out;
    for (const auto& t : untranslatedTexts()) out << QString::fromStdString(t);
    return oneLine(out.join('|'));
  }
  if (verb == "toasts" || verb == "toastsshown") {  // the notices since the start, oldest first
    QStringList out;
    for (const auto& t : shownToasts()) out << (verb == "toasts" ? t.message : t.shown);
    return oneLine(out.join('|'));
  }
  if (verb == "texts") return oneLine(visibleTexts(window));
  if (verb == "size") return QString("%1 %2").arg(window->width()).arg(window->height());
  if (verb == "resize") {  // what a window manager asks for when the user drags the window's edge
    window->resize(name.toInt(), rest.toInt());
    return "ok";
  }
  if (verb == "shot") return window->grab().save(line.section(' ', 1)) ? "ok" : "error";
  // What a mobile system does when the user opens a link with the app: hands it over.
  if (verb == "intent") return deepLinkChan().TrySend(line.section(' ', 1).toStdString()) ? "ok" : "full";
  if (verb == "hide") {  // the user puts the window away (a phone's home button)
    window->hide();
    return "ok";
  }
  if (verb == "show") {  // and brings it back
    window->show();
    return "ok";
  }
  if (verb == "tab") {
    auto* tabs = window->findChild<QTabWidget*>("appTabs");
    if (!tabs) return "missing";
    tabs->setCurrentIndex(name.toInt());
    return "ok";
  }
  QWidget* w = named(window, name);
  if (!w) return "missing";
  if (verb == "shown") return w->isVisible() ? "1" : "0";
  if (verb == "geom") {  // where the widget lies in the window: x y width height
    QPoint at = w->mapTo(w->window(), QPoint(0, 0));
    return QString("%1 %2 %3 %4").arg(at.x()).arg(at.y()).arg(w->width()).arg(w->height());
  }
  if (verb == "tooltip") return oneLine(w->toolTip());
  if (verb == "resting") {  // whether a notice has slid to where it rests
    QVariant y = w->property("restY");
    return y.isValid() && w->isVisible() && w->y() == y.toInt() ? "1" : "0";
  }
  if (verb == "fits") {  // whether a label's whole text, as it wraps, lies inside the label and its window
    auto* l = qobject_cast<QLabel*>(w);
    if (!l) return "refused";
    QRect room = l->contentsRect();
    int flags = static_cast<int>(l->alignment()) | (l->wordWrap() ? Qt::TextWordWrap : 0);
    QRect need = l->fontMetrics().boundingRect(room, flags, l->text());
    QRect inWindow(l->mapTo(window, QPoint(0, 0)), l->size());
    bool inParent = !l->parentWidget() || l->parentWidget()->rect().contains(l->geometry());
    return room.contains(need) && inParent && window->rect().contains(inWindow) ? "1" : "0";
  }
  if (verb == "minsize") {  // the least the widget's layout lets it take: width height
    QSize m = w->layout() ? w->layout()->minimumSize() : w->minimumSizeHint();
    return QString("%1 %2").arg(std::max(m.width(), w->minimumWidth())).arg(std::max(m.height(), w->minimumHeight()));
  }
  if (verb == "shotof") return w->grab().save(rest) ? "ok" : "error";
  if (verb == "inked") return QString::number(inkedPixels(w->grab().toImage()));
  if (verb == "enabled") return w->isEnabled() ? "1" : "0";
  if (verb == "click") {
    auto* b = qobject_cast<QAbstractButton*>(w);
    if (!b || !b->isEnabled()) return "refused";
    b->click();
    return "ok";
  }
  if (verb == "choose") {  // a drop-down's option, as a pick from its list
    auto* sel = qobject_cast<Select*>(w);
    if (!sel || !sel->isEnabled()) return "refused";
    sel->updateSelected(rest.toStdString());
    return "ok";
  }
  if (verb == "accept") {  // a dialog's default button: Save, Open, Ok
    auto* d = qobject_cast<QDialog*>(w);
    if (!d) return "refused";
    d->accept();
    return "ok";
  }
  if (verb == "set") {
    auto* e = qobject_cast<QLineEdit*>(w);
    if (!e) return "refused";
    e->setText(rest);
    return "ok";
  }
  if (verb == "text") {
    if (auto* l = qobject_cast<QLabel*>(w)) {
      // A notice that shortened long names has its whole message in its tool tip.
      if (name == "toastText" && !l->toolTip().isEmpty()) return oneLine(l->toolTip());
      return oneLine(l->text());
    }
    if (auto* e = qobject_cast<QLineEdit*>(w)) return oneLine(e->text());
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return oneLine(b->text());
    if (auto* sel = qobject_cast<Select*>(w))  // what the drop-down shows
      return oneLine(QString::fromStdString(sel->Selected.empty() ? sel->PlaceHolder : sel->Selected));
    return "refused";
  }
  // The rows of a transfer list (the send queue, the received-files list), read from its model.
  TransferListView* list = transferViewOf(w);
  if (verb == "labels") {  // the row labels of the list, in order; none while it is not shown
    if (!list || !list->isVisible()) return list ? "" : "refused";
    return oneLine(list->transfers()->labels().join('|'));
  }
  if (verb == "rowbar") {  // the bar in the row whose label reads the rest of the line
    FileRow* row = list ? list->transfers()->rowLabelled(rest) : nullptr;
    auto b = row ? row->barValueMax() : std::nullopt;
    if (!b) return "missing";
    return QString("%1 %2").arg(b->first, 0, 'f', 0).arg(b->second, 0, 'f', 0);
  }
  if (verb == "rowshown") {  // whether the named button of the row labelled: rest shows
    QString button = rest.section(' ', 0, 0), text = rest.section(' ', 1);
    FileRow* row = list ? list->transfers()->rowLabelled(text) : nullptr;
    if (!row) return "missing";
    for (bool second : {false, true})
      if (row->buttonName(second) == button) return (second ? row->secondVisible() : row->actionVisible()) ? "1" : "0";
    return "missing";
  }
  if (verb == "rowclick") {  // the named button ("rowButton", "rowSave") of the row labelled: rest
    QString button = rest.section(' ', 0, 0), text = rest.section(' ', 1);
    FileRow* row = list && list->isVisible() && list->isEnabled() ? list->transfers()->rowLabelled(text) : nullptr;
    if (!row) return "missing";
    for (bool second : {false, true}) {
      if (row->buttonName(second) == button && (second ? row->secondVisible() : row->actionVisible())) {
        row->tap(second);
        return "ok";
      }
    }
    return "missing";
  }
  if (verb == "bar") {
    auto* b = qobject_cast<ProgressBar*>(w);
    return b ? QString("%1 %2").arg(b->value(), 0, 'f', 0).arg(b->max(), 0, 'f', 0) : "refused";
  }
  return "unknown";
}

}  // namespace

std::unique_ptr<QObject> startWindowTestDriver(QMainWindow* window) {
  const char* path = std::getenv("ZORV_TEST_DRIVER");
  if (!path || !*path) return nullptr;
  auto server = std::make_unique<QLocalServer>();
  QLocalServer::removeServer(QString::fromUtf8(path));
  if (!server->listen(QString::fromUtf8(path))) {
    LOG_ERROR("test driver: {}", server->errorString().toStdString());
    return nullptr;
  }
  LOG_WARN("test driver listening on {}", path);
  QLocalServer* s = server.get();
  QPointer<QMainWindow> win = window;
  QObject::connect(s, &QLocalServer::newConnection, s, [s, win] {
    while (QLocalSocket* c = s->nextPendingConnection()) {
      QObject::connect(c, &QLocalSocket::disconnected, c, &QObject::deleteLater);
      QObject::connect(c, &QLocalSocket::readyRead, c, [c, win] {
        while (c->canReadLine()) {
          QString line = QString::fromUtf8(c->readLine()).chopped(1);
          c->write((win ? answer(win, line) : QString("closed")).toUtf8() + "\n");
        }
      });
    }
  });
  return server;
}

}  // namespace zorv::app
