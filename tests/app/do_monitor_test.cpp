// The GUI hand-off queue, on a clock the test moves: bursts become one GUI-thread call after the
// quiet time, a full queue posts at once, and nothing queued runs after the context ends.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include <QThread>

#include "app_test_util.hpp"
#include "core/do_monitor.hpp"

namespace zorv::app {
namespace {

using namespace std::chrono_literals;
using test::drainEvents;
using test::waitFor;

// A clock that only moves when the test says so.
struct ManualClock {
  std::mutex mu;
  DoMonitor::Clock::time_point t = DoMonitor::Clock::time_point(1h);
  DoMonitor::Clock::time_point now() {
    std::lock_guard lock(mu);
    return t;
  }
  void advance(DoMonitor::Clock::duration d) {
    std::lock_guard lock(mu);
    t += d;
  }
};

struct Runs {
  std::atomic<int> count{0};
  std::atomic<bool> offGui{false};
  std::function<void()> request() {
    return [this] {
      if (QThread::currentThread() != QCoreApplication::instance()->thread()) offGui = true;
      count++;
    };
  }
};

class DoMonitorTest : public ::testing::Test {
 protected:
  ManualClock clock;
  Ctx ctx = Context::WithCancel(Context::Background());
  DoMonitor::Now now = [this] { return clock.now(); };
  // Waits until the monitor has taken in every request (and so started its quiet time), then
  // moves the clock and lets the monitor look at it.
  void advance(DoMonitor& m, DoMonitor::Clock::duration d) {
    ASSERT_TRUE(waitFor([&] { return m.queued() == 0; }));
    clock.advance(d);
    m.Wake();
  }
};

TEST_F(DoMonitorTest, TenRequestsTenMillisecondsApartRunInOneCallAfterTheQuietTime) {
  DoMonitor m(ctx, true, now);
  Runs runs;
  for (int i = 0; i < 10; ++i) {
    advance(m, 10ms);
    m.Bounce(runs.request());
  }
  // 99 ms after the tenth: nothing handed over yet.
  advance(m, 99ms);
  drainEvents();
  EXPECT_EQ(runs.count, 0);
  EXPECT_EQ(m.handoffs(), 0u);
  advance(m, 1ms);
  ASSERT_TRUE(waitFor([&] { return runs.count == 10; }));
  EXPECT_EQ(m.handoffs(), 1u);
  EXPECT_FALSE(runs.offGui);
}

TEST_F(DoMonitorTest, TwoRequestsFarApartAreTwoHandOffs) {
  DoMonitor m(ctx, true, now);
  Runs runs;
  m.Bounce(runs.request());
  advance(m, 150ms);
  ASSERT_TRUE(waitFor([&] { return runs.count == 1; }));
  m.Bounce(runs.request());
  advance(m, 150ms);
  ASSERT_TRUE(waitFor([&] { return runs.count == 2; }));
  EXPECT_EQ(m.handoffs(), 2u);
}

TEST_F(DoMonitorTest, FullQueueRunsTheHundredAndFirstAtOnce) {
  // The monitor has not started taking requests yet: the queue fills, the overflow posts directly.
  DoMonitor m(ctx, false, now);
  Runs runs;
  for (int i = 0; i < 101; ++i) m.Bounce(runs.request());
  EXPECT_EQ(m.queued(), DoMonitor::kCapacity);
  ASSERT_TRUE(waitFor([&] { return runs.count == 1; }));
  drainEvents();
  EXPECT_EQ(runs.count, 1);
  m.Start();
  advance(m, 100ms);
  ASSERT_TRUE(waitFor([&] { return runs.count == 101; }));
  EXPECT_EQ(m.handoffs(), 1u);
}

TEST_F(DoMonitorTest, AbsentMonitorPostsAtOnce) {
  Runs runs;
  Bounce(nullptr, runs.request());
  ASSERT_TRUE(waitFor([&] { return runs.count == 1; }));
}

TEST_F(DoMonitorTest, NothingQueuedRunsAfterTheContextEnds) {
  DoMonitor m(ctx, true, now);
  Runs pending, late;
  m.Bounce(pending.request());
  ASSERT_TRUE(waitFor([&] { return m.queued() == 0; }));
  ctx->Cancel();
  for (size_t i = 0; i < DoMonitor::kCapacity; ++i) m.Bounce(late.request());
  clock.advance(1s);
  m.Wake();
  drainEvents();
  EXPECT_EQ(m.queued(), DoMonitor::kCapacity);  // no longer drained
  // A full queue still never blocks: the overflow runs at once, the queued ones never.
  m.Bounce(late.request());
  ASSERT_TRUE(waitFor([&] { return late.count == 1; }));
  clock.advance(1s);
  m.Wake();
  drainEvents();
  EXPECT_EQ(late.count, 1);
  EXPECT_EQ(pending.count, 0);
  EXPECT_EQ(m.handoffs(), 0u);
}

TEST_F(DoMonitorTest, RealClockHandsOverABurst) {
  DoMonitor m(ctx);
  Runs runs;
  for (int i = 0; i < 20; ++i) m.Bounce(runs.request());
  ASSERT_TRUE(waitFor([&] { return runs.count == 20; }));
  EXPECT_GE(m.handoffs(), 1u);
}

}  // namespace
}  // namespace zorv::app
