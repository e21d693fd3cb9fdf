#include "base/context.hpp"

#include <atomic>
#include <thread>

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

}  // namespace
}  // namespace zorv
