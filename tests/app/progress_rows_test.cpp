// How copies show on their rows: a row's updates are gathered into one pass of the GUI thread where the latest bar value wins, and a copy that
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
  EXPECT_EQ(row->barValueMax(), (std::pair<double, double>{0, 1})) << "nothing is applied before the GUI thread's pass";
  drainEvents();
  bar(row.get(), false, [&](RowBar* b) {
    EXPECT_DOUBLE_EQ(b->max(), 1000);
    EXPECT_DOUBLE_EQ(b->value(), 500);
  });
  // The button cancels while the copy runs, and is given back after it.
  EXPECT_TRUE(row->tap(false));
  EXPECT_TRUE(pc.writer->canceled());
  EXPECT_FALSE(pc.writer->Write(block));
  pc.restore();
  drainEvents();
  bar(row.get(), false, [&](RowBar* b) {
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
  row->setAction(before, [&] { ++taps; });
  NullSink sink;
  auto pc = NewProgressWriter(&sink, 300, row.get());
  ASSERT_TRUE(pc.writer->Write(std::string(300, 'x')));
  pc.restore();
  drainEvents();
  EXPECT_EQ(row->actionIcon().cacheKey(), before.cacheKey());
  EXPECT_TRUE(row->tap(false));
  EXPECT_EQ(taps, 1);
  EXPECT_TRUE(row->secondVisible());
  bar(row.get(), false, [&](RowBar* bar) {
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
