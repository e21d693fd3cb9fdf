#include "widgets/toast.hpp"

#include <algorithm>
#include <deque>

#include <QApplication>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QTimer>

#include "core/app_state.hpp"
#include "look/theme.hpp"

namespace zorv::app {
namespace {
constexpr int kSlideMs = 300;
constexpr int kPadding = 10;
}  // namespace

std::deque<ShownToast>& shownToasts() {
  static std::deque<ShownToast> shown;
  return shown;
}

Toast::Toast(QWidget* w, QString msg) : QObject(w), window(w), message(std::move(msg)) {}

Toast* NewToast(QWidget* window, const QString& message) {
  auto* t = new Toast(window, message);
  t->icon = themeIcon("info");
  return t;
}

void showToast(QWidget* window, const QString& message) { NewToast(window, message)->Show(); }

namespace {

// Whether the user can see the window now.
bool seen(const QWidget* window) { return window->isVisible() && !window->isMinimized(); }

// Holds one notice for a window that is away until the window is seen again.
class HeldToast : public QObject {
 public:
  HeldToast(QWidget* window, QString message) : QObject(window), window_(window), message_(std::move(message)) {
    window->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    if (watched == window_ && (e->type() == QEvent::Show || e->type() == QEvent::WindowStateChange) && seen(window_)) {
      window_->removeEventFilter(this);
      // Once the window has its place and size again.
      QTimer::singleShot(0, window_, [w = window_, m = message_] {
        if (w) showToast(w, m);
      });
      deleteLater();
    }
    return false;
  }

 private:
  QPointer<QWidget> window_;
  QString message_;
};

}  // namespace

void showToastWhenSeen(QWidget* window, const QString& message) {
  if (!window) return;
  if (seen(window)) return showToast(window, message);
  new HeldToast(window, message);
}

QWidget* Toast::buildContent() {
  auto* box = new QFrame(window);
  box->setObjectName("toast");
  box->setFocusPolicy(Qt::NoFocus);
  box->setAttribute(Qt::WA_ShowWithoutActivating);
  box->setAttribute(Qt::WA_StyledBackground);
  QColor bg = themeColor("background");
  QColor fg = themeColor("foreground");
  QColor shadow = themeColor("separator");
  box->setStyleSheet(QString("QFrame#toast { background-color: rgba(%1,%2,%3,%4); border: 1px solid rgba(%5,%6,%7,%8);"
                             " border-radius: 6px; }")
                         .arg(bg.red()).arg(bg.green()).arg(bg.blue()).arg(bg.alpha())
                         .arg(shadow.red()).arg(shadow.green()).arg(shadow.blue()).arg(shadow.alpha()));
  auto* row = new QHBoxLayout(box);
  row->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  row->setSpacing(kPadding);
  if (!icon.isNull()) {
    auto* iconLabel = new QLabel(box);
    iconLabel->setObjectName("toastIcon");
    iconLabel->setPixmap(icon.pixmap(20, 20));
    iconLabel->setAlignment(Qt::AlignCenter);
    row->addWidget(iconLabel, 0, Qt::AlignCenter);
  }
  auto* text = new QLabel(message, box);
  text->setObjectName("toastText");
  text->setAlignment(Qt::AlignCenter);
  QFont f = text->font();
  f.setPixelSize(14);
  text->setFont(f);
  text->setStyleSheet(QString("color: rgba(%1,%2,%3,%4); background: transparent;")
                          .arg(fg.red()).arg(fg.green()).arg(fg.blue()).arg(fg.alpha()));
  // The text takes the whole line (its own alignment centres it): the height a wrapped text is
  // given is measured for that width, and a narrower label would need more lines than it gets.
  row->addWidget(text, 1);
  return box;
}

void Toast::Show() {
  if (isHiding_.load() != 0 || !window) return;
  QWidget* focus = QApplication::focusWidget();
  previousFocus_ = focus && window->isAncestorOf(focus) ? focus : nullptr;

  QWidget* box = buildContent();
  popup_ = box;
  const int W = window->width(), H = window->height();
  box->adjustSize();
  QSize hint = box->sizeHint();
  int w = hint.width(), h = hint.height();
  auto* text = box->findChild<QLabel*>("toastText");
  // A long message wraps inside 90 % of the window instead of running past its edges.
  if (w > 0.9 * W) {
    w = static_cast<int>(0.9 * W);
    // Only a message too wide for one line wraps; a short one keeps its natural width.
    if (text) {
      // A word longer than a line (a long file name) loses its middle, not both of its ends.
      int line = w - (hint.width() - text->sizeHint().width());
      text->setWordWrap(true);
      QStringList words = message.split(' ');
      for (QString& word : words)
        if (text->fontMetrics().horizontalAdvance(word) > line) word = text->fontMetrics().elidedText(word, Qt::ElideMiddle, line);
      text->setText(words.join(' '));
      if (text->text() != message) text->setToolTip(message);
    }
    h = box->layout()->hasHeightForWidth() ? box->layout()->totalHeightForWidth(w) : box->heightForWidth(w);
    if (h <= 0) h = hint.height();
  }
  box->resize(w, h);
  if (text) {
    auto& shown = shownToasts();
    shown.push_back({message, text->text()});
    if (shown.size() > 50) shown.pop_front();
  }
  rest_ = QPoint((W - w) / 2, H - h - 20);
  // Toasts of the same moment stack upwards instead of covering one another.
  for (auto* other : window->findChildren<QFrame*>("toast", Qt::FindDirectChildrenOnly)) {
    if (other == box || other->isHidden() || !other->property("restY").isValid()) continue;
    rest_.setY(std::min(rest_.y(), other->property("restY").toInt() - h - 6));
  }
  rest_.setY(std::max(rest_.y(), 0));
  box->setProperty("restY", rest_.y());
  box->raise();
  if (withAnimation) {
    box->move(rest_.x(), H + 50);
    box->show();
    auto* slide = new QPropertyAnimation(box, "pos", box);
    slide->setDuration(kSlideMs);
    slide->setStartValue(QPoint(rest_.x(), H + 50));
    slide->setEndValue(rest_);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    slide_ = slide;
    slide->start(QAbstractAnimation::DeleteWhenStopped);
  } else {
    box->move(rest_);
    box->show();
  }

  // After shutdown a notice still up is left alone: nothing may run against a closing window.
  auto stay = timeout + std::chrono::milliseconds(withAnimation ? kSlideMs : 0);
  QTimer::singleShot(stay, this, [this] {
    if (appCtx()->Done()) return;
    int expected = 0;
    if (isHiding_.compare_exchange_strong(expected, 1)) hide();
  });
}

void Toast::hide() {
  QWidget* box = popup_;
  if (!box) return;
  auto finish = [this] {
    if (appCtx()->Done()) return;
    if (popup_) popup_->hide();
    restoreFocus();
    if (popup_) popup_->deleteLater();
    deleteLater();
  };
  if (!withAnimation) {
    finish();
    return;
  }
  if (slide_) slide_->stop();
  auto* out = new QPropertyAnimation(box, "pos", box);
  out->setDuration(kSlideMs);
  out->setStartValue(box->pos());
  out->setEndValue(QPoint(box->x(), window->height() + 50));
  out->setEasingCurve(QEasingCurve::InCubic);
  out->start(QAbstractAnimation::DeleteWhenStopped);
  QTimer::singleShot(kSlideMs + 50, this, finish);
}

void Toast::restoreFocus() {
  if (previousFocus_) {
    previousFocus_->setFocus(Qt::OtherFocusReason);
  } else if (window) {
    window->activateWindow();
    window->setFocus(Qt::OtherFocusReason);
  }
}

}  // namespace zorv::app
