// Platform hooks against the recording fake: the keep-awake edges, share paths and WebDAV opening.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>

#include "core/app_state.hpp"
#include "app_test_util.hpp"
#include "core/platform.hpp"
#include "files/storage.hpp"

namespace zorv::app {
namespace {

class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = std::make_shared<RecordingPlatform>();
    old = setPlatform(fake);
    caffeinate(0);
    test::drainEvents();
    // Resetting the count may itself send a release. It is drained into the fake and then cleared,
    // so that a test starts with an empty list.
    fake->awakeCalls.clear();
    (void)takeCleanupFuncs();
  }
  void TearDown() override {
    caffeinate(0);
    // Requests still queued have to land on the fake. Drained after setPlatform(old), they would
    // reach the real platform.
    test::drainEvents();
    setPlatform(old);
    (void)takeCleanupFuncs();
  }
  std::vector<bool> awakeCalls() {
    test::drainEvents();
    std::lock_guard lock(fake->mu);
    return fake->awakeCalls;
  }
  std::shared_ptr<RecordingPlatform> fake;
  std::shared_ptr<Platform> old;
};

TEST_F(PlatformTest, KeepAwakeAsksOnceAndReleasesOnce) {
  struct Step {
    int delta;
    int count;
    std::vector<bool> calls;  // all calls so far
  };
  // A call goes out when the count rises from 0 to 1 or falls from 1 to 0, not on each hold. A
  // delta of 0 is a reset, not "no change": from 3 it sets the count to 0 and releases once, and a
  // second reset sends nothing.
  const Step steps[] = {
      {+1, 1, {true}}, {+1, 2, {true}}, {-1, 1, {true}}, {-1, 0, {true, false}},
      // More releases than holds: nothing more until the count rises above 0 again.
      {-1, -1, {true, false}}, {+1, 0, {true, false}}, {+1, 1, {true, false, true}},
      {+2, 3, {true, false, true}}, {0, 0, {true, false, true, false}}, {0, 0, {true, false, true, false}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(caffeinate(s.delta), s.count) << s.delta;
    EXPECT_EQ(keepAwakeCount(), s.count);
    EXPECT_EQ(awakeCalls(), s.calls) << "after " << s.delta << " to " << s.count;
  }
}

TEST_F(PlatformTest, KeepAwakeRequestsRunOnTheGuiThreadFromWorkers) {
  std::thread worker([] {
    caffeinate(1);
    caffeinate(-1);
  });
  worker.join();
  // join() shows just that the worker has asked. The requests run when awakeCalls() drains this
  // thread's events, and both arrive in order instead of cancelling out.
  EXPECT_EQ(awakeCalls(), (std::vector<bool>{true, false}));
}

// The host and an explicit port are kept, the port after "@", and the path of the address is
// replaced by the fixed folder. Without a port, as for nas.local, there is no "@" part, and an
// IPv6 host keeps its brackets.
TEST_F(PlatformTest, SharePaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://192.168.1.5:8443/some/path", "\\\\192.168.1.5@8443\\DavWWWRoot"},
      {"http://nas.local/", "\\\\nas.local\\DavWWWRoot"},
      {"http://[fe80::1]:8080/", "\\\\[fe80::1]@8080\\DavWWWRoot"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(sharePath(QUrl(url)), path) << url;
}

TEST_F(PlatformTest, NetUseStartsTheOpenerWithAnArgumentVector) {
  // The flag chooses between opening (false) and unmounting (true). The scheme is translated on
  // the way: https becomes davs and http becomes dav.
  ASSERT_TRUE(netUse(QUrl("https://host.test:8443/dir"), false));
  ASSERT_TRUE(netUse(QUrl("http://host.test/"), true));
  std::lock_guard lock(fake->mu);
  ASSERT_EQ(fake->started.size(), 2u);
  EXPECT_EQ(fake->started[0], (std::vector<std::string>{"xdg-open", "davs://host.test:8443/dir"}));
  EXPECT_EQ(fake->started[1], (std::vector<std::string>{"gio", "mount", "-u", "dav://host.test/"}));
}

TEST_F(PlatformTest, OpenDAVUsesARegisteredHandlerFirst) {
  // The two names for the secure scheme stand in for each other. With just webdavs registered, a
  // davs link is rewritten to it; with both registered, davs is taken even for a webdavs link.
  // Host, port and path are unchanged.
  fake->schemes = {"webdavs"};
  EXPECT_TRUE(registered("webdavs"));
  EXPECT_FALSE(registered("davs"));
  ASSERT_TRUE(OpenDAV("davs://host.test:8443/x"));
  fake->schemes = {"davs", "webdavs"};
  ASSERT_TRUE(OpenDAV("webdavs://host.test/y"));
  std::lock_guard lock(fake->mu);
  ASSERT_EQ(fake->opened.size(), 2u);
  EXPECT_EQ(fake->opened[0].toString(), "webdavs://host.test:8443/x");
  EXPECT_EQ(fake->opened[1].toString(), "davs://host.test/y");
  EXPECT_TRUE(fake->started.empty());
}

TEST_F(PlatformTest, OpenDAVWithoutHandlerOpensTheShareAndRemovesItAtShutdown) {
  ASSERT_TRUE(OpenDAV("davs://host.test:8443/x"));
  {
    std::lock_guard lock(fake->mu);
    ASSERT_EQ(fake->started.size(), 1u);
    EXPECT_EQ(fake->started[0][0], "xdg-open");
    EXPECT_TRUE(fake->opened.empty());
  }
  // The lock above has ended by now, so the cleanup can add its own start to the record. Opening
  // the share registered exactly one cleanup, which unmounts the same address.
  auto cleanups = takeCleanupFuncs();
  ASSERT_EQ(cleanups.size(), 1u);
  cleanups[0]();
  std::lock_guard lock(fake->mu);
  ASSERT_EQ(fake->started.size(), 2u);
  EXPECT_EQ(fake->started[1], (std::vector<std::string>{"gio", "mount", "-u", "davs://host.test:8443/x"}));
}

TEST_F(PlatformTest, OpenDAVFallsBackToTheBrowserAndPlainLinksGoThere) {
  // With no handler registered and the opener failing, the link goes to the browser as http with
  // its port kept. Nothing was mounted, so no cleanup may be left behind.
  fake->failStart = true;
  ASSERT_TRUE(OpenDAV("dav://host.test:8080/x"));
  ASSERT_TRUE(OpenDAV("https://example.test/page"));
  // A host with spaces does not make a valid address. The call fails and opens nothing, which is
  // why two opened links are expected below and not three.
  auto bad = OpenDAV("dav://host with space/");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(takeCleanupFuncs().empty());
  std::lock_guard lock(fake->mu);
  ASSERT_EQ(fake->opened.size(), 2u);
  EXPECT_EQ(fake->opened[0].toString(), "http://host.test:8080/x");
  EXPECT_EQ(fake->opened[1].toString(), "https://example.test/page");
}

TEST_F(PlatformTest, LinuxRegisteredAsksXdgMime) {
  // A stand-in xdg-mime on PATH answers for davs only and records its arguments.
  test::TempDir bin;
  std::string log = bin.path() + "/args";
  {
    std::ofstream script(bin.path() + "/xdg-mime");
    // The script exits with 0 for both schemes, so the answer has to come from what it prints: a
    // desktop file name means registered, no output means not. The third argument carries the
    // scheme.
    script << "#!/bin/sh\nprintf '%s|' \"$@\" >> " << log << "\necho >> " << log
           << "\n[ \"$3\" = x-scheme-handler/davs ] && echo files.desktop\nexit 0\n";
  }
  std::filesystem::permissions(bin.path() + "/xdg-mime", std::filesystem::perms(0755));
  std::string oldPath = envValue("PATH");
  setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  auto sys = linuxPlatform();
  EXPECT_TRUE(sys->registered("davs"));
  EXPECT_FALSE(sys->registered("webdavs"));
  setenv("PATH", oldPath.c_str(), 1);
  std::ifstream in(log);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "query|default|x-scheme-handler/davs|");
  EXPECT_EQ(second, "query|default|x-scheme-handler/webdavs|");
}

TEST_F(PlatformTest, LinuxKeepAwakeInhibitsTheScreenSaverOnceOnAPrivateSessionBus) {
  QString runSession = QStandardPaths::findExecutable("dbus-run-session");
  if (runSession.isEmpty()) GTEST_SKIP() << "dbus-run-session is not installed";
  test::TempDir dir;
  std::string log = dir.path() + "/calls";
  QProcess child;
  child.setProcessChannelMode(QProcess::ForwardedChannels);
  // The test binary starts itself inside the private bus. main() passes arguments that begin with
  // "--child" to childMain before it sets up any tests, and the child reports through the log
  // file.
  child.start(runSession, {"--", QCoreApplication::applicationFilePath(), "--child-keepawake", QString::fromStdString(log)});
  ASSERT_TRUE(child.waitForFinished(120000));
  EXPECT_EQ(child.exitCode(), 0);
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"Inhibit zorv transfer running", "UnInhibit 42"}));
}

TEST_F(PlatformTest, LinuxRegisteredRefusesOddSchemes) {
  auto sys = linuxPlatform();
  // Neither an empty string nor one with spaces and a semicolon can be a URL scheme, so the answer
  // is false.
  EXPECT_FALSE(sys->registered(""));
  EXPECT_FALSE(sys->registered("x; rm -rf ~"));
  EXPECT_TRUE(sys->canCreateSymlinks());
}

}  // namespace
}  // namespace zorv::app
