#include "base/context.hpp"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zorv {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto root = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(root);
  std::atomic<int> ran{0};
  child->OnCancel([&] { ran++; });
  auto removed = child->OnCancel([&] { ran += 100; });
  child->RemoveCallback(removed);
  EXPECT_FALSE(child->Done());
  root->Cancel();
  EXPECT_TRUE(child->Done());
  EXPECT_EQ(child->Err()->text(), "context canceled");
  EXPECT_EQ(ran.load(), 1);
  // Registering on an ended context runs at once.
  EXPECT_EQ(child->OnCancel([&] { ran++; }), 0u);
  EXPECT_EQ(ran.load(), 2);
}

TEST(Context, DeadlineEndsContextAndIsInherited) {
  auto parent = Context::WithTimeout(Context::Background(), 50ms);
  auto child = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child->WaitFor(5s));
  EXPECT_EQ(child->Err()->text(), "context deadline exceeded");
  EXPECT_TRUE(parent->Done());
  auto past = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_TRUE(past->Done());
}

TEST(Context, CancelWakesWaiterInOtherThread) {
  auto ctx = Context::WithCancel(Context::Background());
  std::jthread t([&] { std::this_thread::sleep_for(20ms); ctx->Cancel(); });
  ctx->Wait();
  EXPECT_TRUE(ctx->Done());
}

// An owner that removes its callback and then frees what the callback touches: RemoveCallback on
// another thread must not return while a cancel is running that callback.
TEST(Context, RemoveCallbackWaitsForTheRunningCallback) {
  auto ctx = Context::WithCancel(Context::Background());
  std::latch entered(1);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, returned = false, finished = false, finishedWhenReturned = false;
  uint64_t id = ctx->OnCancel([&] {
    entered.count_down();
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    finished = true;
  });
  std::jthread canceller([&] { ctx->Cancel(); });
  entered.wait();
  std::jthread owner([&] {
    ctx->RemoveCallback(id);
    std::lock_guard l(mu);
    returned = true;
    finishedWhenReturned = finished;
    cv.notify_all();
  });
  {
    std::unique_lock l(mu);
    // Returning while the callback is held is the fault; a correct wait never ends this early.
    EXPECT_FALSE(cv.wait_for(l, 300ms, [&] { return returned; })) << "RemoveCallback returned while its callback ran";
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return returned; }));
  }
  EXPECT_TRUE(finishedWhenReturned);
}

// The same wait with the owner freeing the callback's state at once: ASan and TSan see a use
// after free or a race when RemoveCallback does not wait.
TEST(Context, OwnerFreesStateAfterRemoveCallback) {
  for (int round = 0; round < 200; ++round) {
    auto ctx = Context::WithCancel(Context::Background());
    auto state = std::make_unique<std::vector<int>>(64, 0);
    std::latch entered(1);
    uint64_t id = ctx->OnCancel([&entered, v = state.get()] {
      entered.count_down();
      for (int i = 0; i < 2000; ++i) (*v)[i % v->size()]++;
    });
    std::jthread canceller([&] { ctx->Cancel(); });
    entered.wait();
    ctx->RemoveCallback(id);
    state.reset();
  }
}

// Within the cancel's own thread nothing waits: a callback may remove itself, remove one of the
// same cancel that has not run yet (which then never runs), or end another context whose callback
// removes the one still running further up the stack.
TEST(Context, RemoveCallbackFromTheCancellingThreadDoesNotWait) {
  auto ctx = Context::WithCancel(Context::Background());
  auto other = Context::WithCancel(Context::Background());
  std::vector<int> ran;
  uint64_t self = 0, later = 0, third = 0;
  self = ctx->OnCancel([&] {
    ran.push_back(1);
    ctx->RemoveCallback(self);
    ctx->RemoveCallback(later);
  });
  later = ctx->OnCancel([&] { ran.push_back(2); });
  third = ctx->OnCancel([&] {
    ran.push_back(3);
    other->Cancel();
  });
  other->OnCancel([&] {
    ran.push_back(4);
    ctx->RemoveCallback(third);
  });
  std::jthread t([&] { ctx->Cancel(); });
  t.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
  // A child destroyed inside its parent's cancel removes its own hook there.
  auto parent = Context::WithCancel(Context::Background());
  auto holder = std::make_shared<Ctx>(Context::WithCancel(parent));
  parent->OnCancel([holder] { holder->reset(); });
  parent->Cancel();
  EXPECT_EQ(*holder, nullptr);
}

}  // namespace
}  // namespace zorv
