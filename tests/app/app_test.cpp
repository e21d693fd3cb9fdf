// The App as the owner of the process state: one object of each layer's kind however many threads
// ask at once, the state of one App unseen by the next, and the end in order (the tasks joined
// first, then the layers' state newest first, then the App before it back as the current one).
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/app.hpp"
#include "prefs/prefs.hpp"

namespace zorv::app {
namespace {

std::vector<std::string>* endings = nullptr;

struct First {
  ~First() {
    if (endings) endings->push_back("first");
  }
  int value = 0;
};
struct Second {
  ~Second() {
    if (endings) endings->push_back("second");
  }
};

struct Counted {
  int value = 0;
};

TEST(App, NestedAppOwnsItsOwnStateAndEndsInOrder) {
  App& outer = zorvApp();
  outer.currentTab() = 2;
  outer.part<First>().value = 7;
  std::vector<std::string> ended;
  endings = &ended;
  {
    App inner;
    EXPECT_EQ(&zorvApp(), &inner);
    // Nothing of the outer App's state shows in the inner one.
    EXPECT_EQ(inner.currentTab(), 0);
    EXPECT_EQ(inner.part<First>().value, 0);
    EXPECT_EQ(&inner.part<First>(), &inner.part<First>());
    inner.part<Second>();
    // A task still running when the App ends is waited for before any state goes.
    inner.tasks().Spawn([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ended.push_back("task");
    });
  }
  endings = nullptr;
  EXPECT_EQ(ended, (std::vector<std::string>{"task", "second", "first"}));
  EXPECT_EQ(&zorvApp(), &outer);
  EXPECT_EQ(outer.currentTab(), 2);
  EXPECT_EQ(outer.part<First>().value, 7);
  outer.currentTab() = 0;
}

TEST(App, ThreadsAskingAtOnceGetOnePart) {
  App app;
  std::vector<std::thread> threads;
  std::vector<Counted*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &app.part<Counted>(); });
  for (auto& t : threads) t.join();
  for (Counted* c : seen) EXPECT_EQ(c, seen.front());
  EXPECT_EQ(seen.front(), &app.part<Counted>());
}

TEST(App, TheCleanupsAndStartPathsAreTakenOnce) {
  App app;
  int ran = 0;
  app.addCleanup([&] { ++ran; });
  app.addCleanup([&] { ran += 10; });
  for (auto& fn : app.takeCleanups()) fn();
  EXPECT_EQ(ran, 11);
  EXPECT_TRUE(app.takeCleanups().empty());
  app.setStartPaths({"/a", "/b"});
  EXPECT_EQ(app.takeStartPaths(), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(app.takeStartPaths().empty());
  // A context ends with a reset, and the new one runs.
  Ctx before = app.ctx();
  Ctx after = app.resetCtx();
  EXPECT_NE(before, after);
  EXPECT_EQ(app.ctx(), after);
}

TEST(Writes, KeepTheFirstFailure) {
  Writes w;
  w += Ok();
  EXPECT_TRUE(w.result());
  w += std::unexpected(Error("first"));
  w += Ok();
  w += std::unexpected(Error("second"));
  ASSERT_FALSE(w.result());
  EXPECT_EQ(w.result().error().text(), "first");
}

}  // namespace
}  // namespace zorv::app
