#include "core/first_paint.hpp"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>

namespace zorv::app {
namespace {

// Watches the whole application: a window whose children cover it gets no paint event itself.
class FirstPaintWatch : public QObject {
 public:
  FirstPaintWatch(QWidget* window, std::function<void()> fn) : window_(window), fn_(std::move(fn)) {}

  bool eventFilter(QObject* obj, QEvent* e) override {
    if (fn_ && e->type() == QEvent::Paint && obj->isWidgetType() && window_ &&
        static_cast<QWidget*>(obj)->window() == window_) {
      // Queued: it runs once this paint, and the flush to the screen, are over.
      QMetaObject::invokeMethod(qApp, std::exchange(fn_, {}), Qt::QueuedConnection);
      qApp->removeEventFilter(this);
      deleteLater();
    }
    return false;
  }

 private:
  QPointer<QWidget> window_;
  std::function<void()> fn_;
};

}  // namespace

void afterFirstPaint(QWidget* window, std::function<void()> fn) {
  qApp->installEventFilter(new FirstPaintWatch(window, std::move(fn)));
}

void relayoutForNewFonts() {
  // Their font did not change, so Qt sends nothing of itself; the glyphs it falls back to did.
  for (QWidget* w : QApplication::allWidgets()) {
    QEvent e(QEvent::FontChange);
    QCoreApplication::sendEvent(w, &e);
  }
}

}  // namespace zorv::app
