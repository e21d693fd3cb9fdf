// How copies show on their rows: rows make their objects only when needed, a row's updates are
// gathered into one pass of the GUI thread where the latest bar value wins, and a copy that
// began and ended between two passes leaves the button alone.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QPixmap>

#include "app_test_util.hpp"
#include "widgets/progress.hpp"
#include "widgets/send_queue_rows.hpp"

namespace zorv::app {
namespace {

using namespace std::chrono_literals;
using test::drainEvents;

struct NullSink : ByteSink {
  Result<size_t> Write(std::span<const char> d) override { return d.size(); }
};

struct SteppedClock {
  SteadyClock::time_point t{std::chrono::hours(1)};
  ClockFn fn() {
    return [this] { return t; };
  }
};

TEST(LazyRow, ObjectsAreMadeWhenShownOrAskedFor) {
  std::unique_ptr<FileRow> shown(newFileRow("shown"));
  EXPECT_FALSE(shown->built());
  shown->show();
  EXPECT_TRUE(shown->built());
  ASSERT_EQ(shown->objects().size(), 3u);
  EXPECT_GT(shown->sizeHint().height(), 0);

  std::unique_ptr<FileRow> asked(newFileRow("asked", true));
  EXPECT_FALSE(asked->built());
  int labels = 0;
  label(asked.get(), false, [&](QLabel* l) {
    ++labels;
    EXPECT_EQ(l->text(), "asked");
  });
  EXPECT_EQ(labels, 1);
  EXPECT_EQ(asked->objects().size(), 4u);

  // Put into a shown container, a row is laid out with its objects.
  QWidget box;
  auto* inBox = newFileRow("in a box");
  inBox->setParent(&box);
  box.show();
  EXPECT_TRUE(inBox->built());
  EXPECT_FALSE(inBox->objects()[2].isNull());
}

TEST(RowCopyPass, TheLatestValueWinsAndTheRowShowsItWhenItAppears) {
  SteppedClock clock;
  NullSink sink;
  std::unique_ptr<FileRow> row(newFileRow("f"));
  auto pc = NewProgressWriter(&sink, 1000, row.get(), {Context::WithCancel(Context::Background()), clock.fn()});
  std::string block(100, 'x');
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pc.writer->Write(block));
    clock.t += 250ms;  // every write reports
  }
  EXPECT_FALSE(row->built()) << "nothing is applied before the GUI thread's pass";
  drainEvents();
  row->show();
  bar(row.get(), false, [&](ProgressBar* b) {
    EXPECT_DOUBLE_EQ(b->max(), 1000);
    EXPECT_DOUBLE_EQ(b->value(), 500);
  });
  // The button cancels while the copy runs, and is given back after it.
  auto* b = qobject_cast<TapButton*>(row->objects()[0].data());
  b->click();
  EXPECT_TRUE(pc.writer->canceled());
  EXPECT_FALSE(pc.writer->Write(block));
  pc.restore();
  drainEvents();
  bar(row.get(), false, [&](ProgressBar* b) {
    EXPECT_DOUBLE_EQ(b->max(), 500) << "full at the bytes written";
    EXPECT_DOUBLE_EQ(b->value(), 500);
  });
}

TEST(RowCopyPass, ACopyOverBetweenTwoPassesOnlySetsTheBar) {
  std::unique_ptr<FileRow> row(newFileRow("f", true));
  int taps = 0;
  QPixmap pm(8, 8);
  pm.fill(Qt::red);
  const QIcon before(pm);
  button(row.get(), false, 0, [&](TapButton* b) {
    b->onTapped = [&] { ++taps; };
    b->setIcon(before);
  });
  NullSink sink;
  auto pc = NewProgressWriter(&sink, 300, row.get());
  ASSERT_TRUE(pc.writer->Write(std::string(300, 'x')));
  pc.restore();
  drainEvents();
  auto* b = qobject_cast<TapButton*>(row->objects()[0].data());
  EXPECT_EQ(b->icon().cacheKey(), before.cacheKey());
  b->click();
  EXPECT_EQ(taps, 1);
  EXPECT_FALSE(row->objects()[2]->isHidden());
  bar(row.get(), false, [&](ProgressBar* bar) {
    EXPECT_DOUBLE_EQ(bar->max(), 300);
    EXPECT_DOUBLE_EQ(bar->value(), 300);
  });
}

TEST(RowCopyPass, ARowDeletedBeforeThePassIsPassedOver) {
  auto* row = newFileRow("gone");
  NullSink sink;
  auto pc = NewProgressWriter(&sink, 10, row);
  ASSERT_TRUE(pc.writer->Write(std::string(10, 'x')));
  delete row;
  pc.restore();
  drainEvents();  // nothing to apply it to, and no crash
  SUCCEED();
}

}  // namespace
}  // namespace zorv::app
