// Toasts on a real window: width cap, rest position and slide, one hiding, focus given back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QTimer>
#include <QVBoxLayout>

#include "core/app_state.hpp"
#include "app_test_util.hpp"
#include "widgets/toast.hpp"

namespace zorv::app {
namespace {

using namespace std::chrono_literals;
using test::waitFor;

class ToastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(350, 700);
    auto* layout = new QVBoxLayout(&window);
    entry = new QLineEdit(&window);
    other = new QLineEdit(&window);
    layout->addWidget(entry);
    layout->addWidget(other);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(waitFor([&] { return window.isVisible(); }));
  }
  QWidget window;
  QLineEdit* entry = nullptr;
  QLineEdit* other = nullptr;
};

TEST_F(ToastTest, SlidesUpToItsRestingPlaceCentredAboveTheBottom) {
  Toast* t = NewToast(&window, "copied");
  t->Show();
  QWidget* popup = t->popup();
  ASSERT_NE(popup, nullptr);
  EXPECT_EQ(popup->y(), window.height() + 50);  // starts below the visible window
  QPoint rest = t->restPosition();
  EXPECT_EQ(rest.x(), (window.width() - popup->width()) / 2);
  EXPECT_EQ(rest.y(), window.height() - popup->height() - 20);
  ASSERT_TRUE(waitFor([&] { return popup->pos() == rest; }));
  EXPECT_TRUE(popup->isVisible());
  EXPECT_EQ(popup->findChild<QLabel*>("toastText")->text(), "copied");
  EXPECT_NE(popup->findChild<QLabel*>("toastIcon"), nullptr);
}

TEST_F(ToastTest, LongMessageIsCappedAtNinetyPercentAndCentred) {
  auto* t = new Toast(&window, QString("a very long notice ").repeated(20));
  t->withAnimation = false;
  t->Show();
  QWidget* popup = t->popup();
  EXPECT_EQ(popup->width(), static_cast<int>(0.9 * window.width()));
  EXPECT_EQ(popup->x(), (window.width() - popup->width()) / 2);
  EXPECT_EQ(popup->pos(), t->restPosition());
  // It wrapped onto several lines instead of being cut.
  EXPECT_GT(popup->height(), 2 * popup->findChild<QLabel*>("toastText")->fontMetrics().height());
  EXPECT_EQ(popup->findChild<QLabel*>("toastIcon"), nullptr);  // no icon: text alone
}

TEST_F(ToastTest, HidesOnceGivesTheFocusBackAndIgnoresASecondShow) {
  entry->setFocus();
  ASSERT_TRUE(waitFor([&] { return entry->hasFocus(); }));
  Toast* t = NewToast(&window, "saved");
  t->timeout = 50ms;
  QPointer<Toast> alive(t);
  t->Show();
  QPointer<QWidget> popup = t->popup();
  // Something else takes the focus while the notice is up; it goes back when the notice has gone.
  other->setFocus();
  ASSERT_TRUE(waitFor([&] { return t->isHiding(); }));
  t->Show();  // while hiding: nothing new
  EXPECT_EQ(t->popup(), popup.data());
  EXPECT_EQ(window.findChildren<QWidget*>("toast").size(), 1);
  ASSERT_TRUE(waitFor([&] { return alive.isNull(); }));
  EXPECT_TRUE(entry->hasFocus());
  ASSERT_TRUE(waitFor([&] { return popup.isNull(); }));
}

TEST_F(ToastTest, WithNothingFocusedTheWindowGetsTheFocus) {
  window.setFocusPolicy(Qt::StrongFocus);
  window.setFocus();
  auto* t = new Toast(&window, "done");
  t->withAnimation = false;
  t->timeout = 10ms;
  QPointer<Toast> alive(t);
  entry->clearFocus();
  t->Show();
  other->setFocus();
  ASSERT_TRUE(waitFor([&] { return alive.isNull(); }));
  EXPECT_TRUE(window.hasFocus());
}

TEST_F(ToastTest, TwoNoticesAreIndependent) {
  Toast* a = NewToast(&window, "one");
  Toast* b = NewToast(&window, "two");
  a->timeout = 20ms;
  b->timeout = 10min;
  QPointer<Toast> aliveA(a), aliveB(b);
  a->Show();
  b->Show();
  EXPECT_NE(a->popup(), b->popup());
  // Shown at the same moment: the second rests above the first, not over it.
  EXPECT_LE(b->restPosition().y() + b->popup()->height(), a->restPosition().y());
  ASSERT_TRUE(waitFor([&] { return aliveA.isNull(); }));
  EXPECT_FALSE(aliveB.isNull());
  EXPECT_TRUE(b->popup()->isVisible());
}

TEST_F(ToastTest, AfterShutdownANoticeStaysAndNothingWaits) {
  Toast* t = NewToast(&window, "bye");
  t->timeout = 10ms;
  t->withAnimation = false;
  QPointer<Toast> alive(t);
  t->Show();
  appCtx()->Cancel();
  // A later timer fires after the notice's own, which then has found the context ended.
  bool later = false;
  QTimer::singleShot(100ms, &window, [&] { later = true; });
  ASSERT_TRUE(waitFor([&] { return later; }));
  EXPECT_FALSE(alive.isNull());
  EXPECT_FALSE(t->isHiding());
  resetAppCtx();
}

}  // namespace
}  // namespace zorv::app
