// The window on real widgets: five tabs, the banner by `hide-logo`, the selected tab and its
// callback across rebuilds, and the shutdown in its order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QTabWidget>

#include "core/app_state.hpp"
#include "app_test_util.hpp"
#include "base/log.hpp"
#include "log/log_sink.hpp"
#include "core/platform.hpp"
#include "prefs/prefs.hpp"
#include "core/shell.hpp"
#include "files/staging.hpp"
#include "files/symlink.hpp"
#include "core/tabs.hpp"
#include "utils/marked_files.hpp"

namespace zorv::app {
namespace {

using test::drainEvents;
using test::waitFor;

// Builds a new window on temporary storage for each test, then drives it through refreshWindow,
// tab changes and the shutdown. The tests read results back from process-wide state: the
// preferences, the selected tab, the application context, the log writer and the working
// directory. The fixture therefore installs its own objects before the window is made and puts the
// old state back afterwards. The shutdown tests finish inside the staging folder with the
// directory lock held, so they release the lock themselves.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the storageRoot() call, so that a storage path taken from the environment lands
    // in the temporary folder.
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    previous = setPrefs(std::make_shared<Preferences>(storageRoot() + "/preferences.json"));
    writeStartDefaults(prefs(), "en-US", "relay.invalid", "");
    setGuiLogWriter(&sink);
    window = newMainWindow();
    window->resize(350, 700);
  }
  void TearDown() override {
    // Dropped first: the shutdown test installs a lambda that refers to its local `lines`, which
    // no longer exists here.
    log::SetOutput({});
    delete window;
    // Lets deletions queued by the window run while the writer and the test preferences are still
    // installed.
    drainEvents();
    // The writer is a member of this fixture, so the global pointer must be cleared before it is
    // destroyed.
    setGuiLogWriter(nullptr);
    setPrefs(previous);
    currentTab() = 0;
    resetAppCtx();
    // Without this the next fixture would read a folder of this test as its `cwd`.
    if (!cwd.empty()) (void)::chdir(cwd.c_str());
  }

  test::TempDir dir;
  std::shared_ptr<Preferences> previous;
  LogWriter sink;
  QMainWindow* window = nullptr;
  std::string cwd = std::filesystem::current_path().string();
};

TEST_F(ShellTest, FiveTabsInOrderAndTheBannerByHideLogo) {
  (void)prefs().SetBool("hide-logo", true);
  refreshWindow(qApp, window);
  QTabWidget* tabs = appTabs();
  ASSERT_NE(tabs, nullptr);
  ASSERT_EQ(tabs->count(), 5);
  EXPECT_EQ(tabs->tabText(0), "Send");
  EXPECT_EQ(tabs->tabText(1), "Receive");
  for (int i = 2; i < 5; ++i) EXPECT_EQ(tabs->tabText(i), "") << i;
  EXPECT_EQ(window->centralWidget(), tabs);
  EXPECT_EQ(window->findChild<QLabel*>("banner"), nullptr);
  EXPECT_EQ(window->windowTitle(), "vantrel");
  // The folders the Send and Receive tabs own are there, for their owner only.
  for (std::string d : {stagingDir(), storageRoot() + "/recv"}) {
    auto perms = std::filesystem::status(d).permissions();
    // The mask keeps the nine permission bits, so a set-group-ID bit inherited from a parent
    // folder doesn't matter.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms(0700)) << d;
  }

  (void)prefs().SetBool("hide-logo", false);
  refreshWindow(qApp, window);
  // Widgets of the previous tree may be waiting for a deferred delete; they must be gone before
  // the tab widgets are counted.
  drainEvents();
  auto* banner = window->findChild<QLabel*>("banner");
  ASSERT_NE(banner, nullptr);
  EXPECT_GE(banner->minimumWidth(), 205);
  EXPECT_GE(banner->minimumHeight(), 100);
  EXPECT_EQ(window->findChildren<QTabWidget*>().size(), 1);  // the old tree is gone
}

TEST_F(ShellTest, LogCallbackRunsAtStartAndOnEveryRebuildWhileTheLogTabIsSelected) {
  currentTab() = kLogTab;
  refreshWindow(qApp, window);
  EXPECT_EQ(appTabs()->currentIndex(), kLogTab);
  EXPECT_TRUE(sink.isActive());
  EXPECT_EQ(prefs().Int("tab"), kLogTab);
  // Switched off by hand, so that the next check can pass only if the rebuild runs the callback
  // again.
  sink.active(false);
  refreshWindow(qApp, window);
  EXPECT_TRUE(sink.isActive());

  // Leaving the tab deactivates the view; the Send tab has no effect on it.
  appTabs()->setCurrentIndex(kSendTab);
  EXPECT_FALSE(sink.isActive());
  EXPECT_EQ(currentTab(), kSendTab);
  EXPECT_EQ(prefs().Int("tab"), kSendTab);
  refreshWindow(qApp, window);
  EXPECT_FALSE(sink.isActive());
}

TEST_F(ShellTest, CleanupRunsInOrderRemovesMarkedFilesAndClosesTheWindow) {
  std::vector<std::string> lines;
  log::SetLevel("debug");
  log::SetOutput([&lines](std::string_view l) { lines.emplace_back(l); });
  refreshWindow(qApp, window);
  window->show();

  // A file the engine marked for removal, in the staging folder.
  std::string staging = stagingDir();
  // The file is marked by a relative name, so the process has to be in the staging folder at that
  // moment.
  ASSERT_EQ(::chdir(staging.c_str()), 0);
  std::ofstream("leftover.zip") << "x";
  utils::MarkFileForRemoval("leftover.zip");
  // Moves away again, so the removal can't depend on the directory the test happens to be in.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);

  std::vector<int> ran;
  addCleanupFunc([&] { ran.push_back(1); });
  // An empty function is counted but not called: the log says 3 functions while `ran` ends as {1,
  // 2}.
  addCleanupFunc({});
  addCleanupFunc([&] { ran.push_back(2); });
  // Fetched before the close, to observe the cancellation on the same context.
  Ctx ctx = appCtx();
  caffeinate(1);

  window->close();  // the close request
  ASSERT_TRUE(waitFor([&] { return !window->isVisible(); }));
  EXPECT_TRUE(ctx->Done());
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(keepAwakeCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(staging + "/leftover.zip"));
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(staging));
  // The shutdown keeps the directory lock; left held, it would block later tests that need it.
  unlockCd();

  // The last text begins with the Cyrillic letter U+0421, so a search for a Latin "Closed" would
  // not match it.
  const char* order[] = {"CloseIntercept",
                         "cleanup: save open settings sections",
                         "cleanup: tell chat clients to close",
                         "broadcastClose clients=0",
                         "cleanup: cancel application context",
                         "cleanup: remove marked files in",
                         "cleanup: stop web server",
                         "cleanup: release keep-awake",
                         "cleanup: run 3 clean-up functions",
                         "cleanup: close window",
                         "\u0421losed"};
  // The position only moves forward, so other log lines may stand between the expected ones, but a
  // text found only before the current position counts as missing.
  size_t at = 0;
  for (const char* want : order) {
    while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << want;
  }
}

TEST_F(ShellTest, CleanupWaitsForTheWorkingDirectoryLock) {
  refreshWindow(qApp, window);
  ASSERT_TRUE(tryLockCd());
  // The lock is given back from a second thread because this one is busy inside cleanup by then.
  std::jthread holder([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    unlockCd();
  });
  cleanup(window);
  EXPECT_TRUE(cdLocked());
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(stagingDir()));
  unlockCd();
}

TEST_F(ShellTest, StagingFolderAndListing) {
  EXPECT_EQ(sendFolder(), storageRoot() + "/send");
  // The parts are joined and then cleaned: a/../b/c becomes b/c.
  EXPECT_EQ(sendFolder({"a", "../b", "c"}), storageRoot() + "/send/b/c");
  // The replacement ignores its parts, which is why "x" doesn't show up in the result.
  setStagingDir([](const PathParts&) { return std::string("/elsewhere"); });
  EXPECT_EQ(stagingDir({"x"}), "/elsewhere");
  // An empty function brings the default folder back; without it the override would outlast this
  // test.
  setStagingDir({});
  EXPECT_EQ(stagingDir(), sendFolder());
  std::filesystem::create_directories(dir.path() + "/list/b");
  std::ofstream(dir.path() + "/list/a") << "";
  EXPECT_EQ(ls(dir.path() + "/list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ls("").empty());
  EXPECT_TRUE(ls(dir.path() + "/missing").empty());
  EXPECT_EQ(shutdownErr().text(), "application shutdown");
}

}  // namespace
}  // namespace zorv::app
