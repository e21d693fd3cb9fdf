// The graphical tests' entry: Qt offscreen, and storage, configuration and home folders in a
// temporary folder, so that nothing touches the user's real settings.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>

#include "app_test_util.hpp"
#include "core/app.hpp"

// fontconfig keeps the patterns it resolves for Qt in caches it frees only at FcFini, which Qt
// never calls; a test that opens a second main window makes new ones, reported at exit.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc >= 2 && std::string(argv[1]).starts_with("--child")) return zorv::app::test::childMain(argc, argv);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  zorv::app::test::RemoveOrphanedTempDirs();
  zorv::app::test::TempDir root;
  setenv("HOME", (root.path() + "/home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root.path() + "/data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root.path() + "/config").c_str(), 1);
  setenv("ZORV_CONFIG_DIR", (root.path() + "/zorvconfig").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.path().c_str(), 1);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::filesystem::create_directories(root.path() + "/home");
  QApplication app(argc, argv);
  // What the tests start in the background (senders, adders, listeners, the local relay) belongs
  // to this App, which ends it before the process does, as the shell's does.
  zorv::app::App owner;
  int status = RUN_ALL_TESTS();
  owner.ctx()->Cancel();
  owner.joinTasks();
  return status;
}
