// Progress reporting with a fake clock: the writer's throttle and its refusals, the transfer
// wrappers, and the texts of the two kinds of bar.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_test_util.hpp"
#include "widgets/progress.hpp"

namespace zorv::app {
namespace {

using namespace std::chrono_literals;
using test::drainEvents;

struct FakeClock {
  SteadyClock::time_point t{std::chrono::hours(1)};
  ClockFn fn() {
    return [this] { return t; };
  }
};

struct MemorySink : ByteSink {
  std::string data;
  Result<size_t> Write(std::span<const char> d) override {
    data.append(d.data(), d.size());
    return d.size();
  }
};

TEST(ProgressWriter, ReportsAtMostEvery200ms) {
  FakeClock clock;
  MemorySink sink;
  auto pc = NewProgressWriter(&sink, 100, Row(), {Context::WithCancel(Context::Background()), clock.fn()});
  std::vector<double> shown;
  pc.writer->OnProgress = [&](double v) { shown.push_back(v); };
  auto write = [&](size_t n) { return pc.writer->Write(std::span<const char>(std::string(n, 'x').data(), n)); };
  ASSERT_TRUE(write(10));  // the first report always goes out
  clock.t += 100ms;
  ASSERT_TRUE(write(10));  // inside the window
  clock.t += 100ms;
  ASSERT_TRUE(write(10));
  clock.t += 300ms;
  ASSERT_TRUE(write(200));  // past the maximum: shown as the maximum
  EXPECT_EQ(shown, (std::vector<double>{10, 30, 100}));
  EXPECT_EQ(pc.writer->Value.load(), 230);
  EXPECT_EQ(sink.data.size(), 230u);
  pc.restore();
}

TEST(ProgressWriter, CancelAndShutdownStopTheNextWrite) {
  MemorySink sink;
  auto ctx = Context::WithCancel(Context::Background());
  auto pc = NewProgressWriter(&sink, 10, Row(), {ctx, {}});
  char b[4] = {};
  ASSERT_TRUE(pc.writer->Write(b));
  pc.writer->cancel();
  pc.writer->cancel();
  auto r = pc.writer->Write(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write canceled");

  auto pc2 = NewProgressWriter(&sink, 10, Row(), {ctx, {}});
  ctx->Cancel();
  r = pc2.writer->Write(b);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "application shutdown");
  EXPECT_EQ(sink.data.size(), 4u) << "a refused write writes nothing";
  pc.restore();
  pc2.restore();
}

TEST(ProgressWriter, ARowOfThreeHidesNothingAndGetsItsButtonBack) {
  std::unique_ptr<FileRow> row(newFileRow("f"));
  int taps = 0;
  row->setAction(QIcon(), [&] { ++taps; });
  MemorySink sink;
  auto pc = NewProgressWriter(&sink, 1000, row.get());
  drainEvents();
  EXPECT_EQ(row->barValueMax(), (std::pair<double, double>{0, 1000}));
  row->tap(false);
  EXPECT_EQ(taps, 0);
  EXPECT_TRUE(pc.writer->canceled());
  pc.restore();
  drainEvents();
  row->tap(false);
  EXPECT_EQ(taps, 1);
  EXPECT_DOUBLE_EQ(row->barValueMax()->second, 0.1) << "nothing was written";
  EXPECT_TRUE(row->actionVisible());
  EXPECT_FALSE(row->hasSecondButton());
}

TEST(SetSizes, EmptyIsATenth) {
  ProgressBar bar;
  setSizes(&bar, 0);
  EXPECT_DOUBLE_EQ(bar.max(), 0.1);
  EXPECT_DOUBLE_EQ(bar.value(), 0.1);
  setSizes(&bar, 5000, 1000);
  EXPECT_DOUBLE_EQ(bar.max(), 5000);
  EXPECT_DOUBLE_EQ(bar.value(), 1000);
  EXPECT_EQ(shortFormatter(bar), "004k\t");
  setSizes(nullptr, 1);  // no bar: nothing
}

TEST(Formatters, ShortFormatter) {
  struct Case {
    double max, value;
    const char* text;
  };
  const Case cases[] = {
      {0.1, 0, "\t"},           {0, 0, "\t"},        {999, 0, "999b\t"},      {1000, 0, "001k\t"},
      {1000, 1000, "001k\t"},   {1'234'567, 0, "001m\t"}, {5e9, 1e9, "004g\t"}, {3e18, 0, "003e\t"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortFormatter(0, c.max, c.value), c.text) << c.max << " " << c.value;
}

// A wrapper state as the formatter sees it: a start, a speed history and the last value.
LongProgressWrapper::Data& stateWith(LongProgressWrapper::Data& d, FakeClock& clock, std::vector<double> speeds,
                                     double last) {
  d.now = clock.fn();
  d.startTime = clock.t - 10s;
  d.speedHistory.assign(speeds.begin(), speeds.end());
  d.lastValue = last;
  return d;
}

TEST(Formatters, LongFormatterSizes) {
  FakeClock clock;
  LongProgressWrapper::Data d;
  stateWith(d, clock, {}, 0);
  EXPECT_EQ(longFormatter(d, 0, 0, 0), "");
  EXPECT_EQ(longFormatter(d, 0, 999, 0), "999B");
  EXPECT_EQ(longFormatter(d, 0, 2000, 1000), "001KB");
  EXPECT_EQ(longFormatter(d, 0, 1'234'567, 0), "001MB");
  EXPECT_EQ(longFormatter(d, 0, 6'291'456, 6'291'456), "006MB") << "a full bar: the size moved";
  LongProgressWrapper::Data one;
  stateWith(one, clock, {5000}, 10);
  one.max = 1e6;
  EXPECT_EQ(longFormatter(one, 0, 1e6, 10), "999KB") << "one speed sample: the size alone";
}

TEST(Formatters, LongFormatterTimeAndSpeed) {
  FakeClock clock;
  struct Case {
    double max, last, speed;
    const char* text;
  };
  const Case cases[] = {
      {1e6 + 9e6, 1e6, 1000, "009MB / 02h 001KB/s"},     // 9000 s left: 2.5 hours
      {90'000 + 1, 1, 1000, "090KB / 01m 001KB/s"},      // 90 s
      {300 + 1, 1, 1000, "300B / 01s 001KB/s"},          // 0.3 s: at least one second
      {5e6, 1, 999'000, "004MB / 05s 999KB/s"},
      {5e6, 1, 1'500'000, "004MB / 03s 001MB/s"},
  };
  for (const auto& c : cases) {
    LongProgressWrapper::Data d;
    stateWith(d, clock, {c.speed, c.speed}, c.last);
    d.max = c.max;
    EXPECT_EQ(longFormatter(d, 0, c.max, c.last), c.text) << c.text;
  }
  // A slower transfer takes longer: the time left grows with it (a receiver's first burst must
  // not hold it low).
  LongProgressWrapper::Data d;
  stateWith(d, clock, {1000, 1000}, 0);
  d.max = 60'000;
  EXPECT_EQ(longFormatter(d, 0, 60'000, 0), "060KB / 01m 001KB/s");
  d.speedHistory.assign({10, 10});
  EXPECT_EQ(longFormatter(d, 0, 60'000, 0), "060KB / 01h 000KB/s");
}

TEST(LongProgressWrapper, SpeedsTimesAndThrottle) {
  FakeClock clock;
  ProgressBar bar;
  auto w = NewLongProgressWrapper(&bar, clock.fn());
  drainEvents();
  w->SetMax(10'000'000);
  w->SetValue(0);  // the first value reaches the bar
  clock.t += 100ms;
  w->SetValue(1'000'000);  // 10 MB/s, inside the window
  clock.t += 100ms;
  w->SetValue(2'000'000);
  drainEvents();
  EXPECT_DOUBLE_EQ(bar.max(), 10'000'000);
  EXPECT_DOUBLE_EQ(bar.value(), 2'000'000);
  auto s = w->State();
  EXPECT_EQ(s.current, 2'000'000);
  EXPECT_EQ(s.total, 10'000'000);
  EXPECT_DOUBLE_EQ(s.percent, 20);
  EXPECT_DOUBLE_EQ(s.speed, 10'000'000);
  EXPECT_DOUBLE_EQ(s.mbps, 10);
  EXPECT_EQ(s.left, std::chrono::nanoseconds(0)) << "8 MB at 10 MB/s: under a second, cut to 0";
  EXPECT_EQ(s.elapsed, 100ms) << "started at the first positive value";
  EXPECT_EQ(bar.text().toStdString(), "008MB / 01s 010MB/s");

  // A smaller maximum resets the baseline: the next value reaches the bar at once.
  w->SetMax(1000);
  clock.t += 10ms;
  w->SetValue(500);
  drainEvents();
  EXPECT_DOUBLE_EQ(bar.value(), 500);
  EXPECT_EQ(w->data()->speedHistory.size(), 2u) << "no speed across the reset";
  // The end reaches the bar even inside the 200 ms window.
  clock.t += 10ms;
  w->SetValue(999);
  clock.t += 10ms;
  w->SetValue(1000);
  drainEvents();
  EXPECT_DOUBLE_EQ(bar.value(), 1000);
}

TEST(ProgressWrapper, OnlyLargerValuesAndAtMostEvery200ms) {
  FakeClock clock;
  ProgressBar bar;
  auto w = NewProgressWrapper(&bar, clock.fn());
  struct Step {
    std::chrono::milliseconds advance;
    int64_t value;
    double shown;  // -1: nothing reached the bar
  };
  const Step steps[] = {{0ms, 50, 50},   {300ms, 50, -1}, {0ms, 10, -1},
                        {100ms, 70, 70}, {100ms, 80, -1}, {100ms, 80, 80}};
  drainEvents();
  for (const auto& s : steps) {
    clock.t += s.advance;
    bar.setValue(-1);
    w.SetValue(s.value);
    drainEvents();
    EXPECT_DOUBLE_EQ(bar.value(), s.shown) << s.value;
  }
  ProgressWrapper none = NewProgressWrapper(nullptr);
  none.SetValue(5);
}

TEST(LabelWrapper, PostsOnlyChanges) {
  QLabel label;
  LabelWrapper w{&label, "", nullptr};
  w.SetText("one");
  drainEvents();
  EXPECT_EQ(label.text(), "one");
  label.setText("by hand");
  w.SetText("one");  // the text already shown: nothing is posted
  drainEvents();
  EXPECT_EQ(label.text(), "by hand");
  w.SetText("two");
  drainEvents();
  EXPECT_EQ(label.text(), "two");
}

// A transfer's last progress text can be posted just before its result and run just after it.
TEST(LabelWrapper, ATextPostedBeforeTheResultDoesNotReplaceIt) {
  QLabel label;
  auto settled = std::make_shared<std::atomic<bool>>(false);
  LabelWrapper w{&label, "", settled};
  w.SetText("Receiving file: a(1/2)");
  drainEvents();
  w.SetText("Receiving file: b(2/2)");  // posted, not yet run
  settled->store(true);
  label.setText("Received: b");
  drainEvents();
  EXPECT_EQ(label.text(), "Received: b");
}

}  // namespace
}  // namespace zorv::app
