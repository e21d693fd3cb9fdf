// A transient notice: one centred line (with an optional icon) that slides in at the bottom of a
// window, rests for a few seconds without taking the keyboard focus, and slides out again.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QPropertyAnimation;

namespace zorv::app {

class Toast : public QObject {
  Q_OBJECT
 public:
  // Owned by the window; deletes itself once hidden. Fill the fields before Show().
  Toast(QWidget* window, QString message);

  QWidget* window;
  QString message;
  QIcon icon;  // null: text only
  std::chrono::milliseconds timeout{3000};
  bool withAnimation = true;

  // GUI thread only (workers post it with runOnMain). Does nothing once the hiding has begun.
  void Show();

  QWidget* popup() const { return popup_; }
  bool isHiding() const { return isHiding_.load() != 0; }
  // Where the notice rests, in window coordinates (valid after Show).
  QPoint restPosition() const { return rest_; }

 private:
  QWidget* buildContent();
  void hide();
  void restoreFocus();

  QPointer<QWidget> popup_;
  QPointer<QWidget> previousFocus_;
  QPointer<QPropertyAnimation> slide_;
  std::atomic<int> isHiding_{0};
  QPoint rest_;
};

// The last 50 notices: each message and its text as shown (GUI thread).
struct ShownToast {
  QString message, shown;
};
std::deque<ShownToast>& shownToasts();

// A notice with the "info" icon, 3 s and the slide; the usual way to show one.
Toast* NewToast(QWidget* window, const QString& message);
void showToast(QWidget* window, const QString& message);
// The same, held while the window is hidden or minimised and shown once it is back.
void showToastWhenSeen(QWidget* window, const QString& message);

}  // namespace zorv::app
