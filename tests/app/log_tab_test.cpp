// The Log tab on real widgets: the level switch, the export button and the export itself.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "app_test_util.hpp"
#include "base/log.hpp"
#include "log/log_sink.hpp"
#include "log/log_tab.hpp"
#include "prefs/prefs.hpp"
#include "files/storage.hpp"
#include "core/tabs.hpp"

namespace zorv::app {
namespace {

using test::waitFor;

// Builds the Log tab in a window, clicks its controls and checks the effect on the sink, the
// stored level, the clipboard and the Downloads folder. Lines go from LOG_INFO through the log
// output into the sink, which the tab shows. Preferences, sink and download folder are
// process-wide settings, so SetUp points them at the fixture's own and TearDown undoes that. Each
// test stores debug-level before build(), because the tab takes its check mark and button from
// that value while it is built.
class LogTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous = setPrefs(std::make_shared<Preferences>(dir.path() + "/preferences.json"));
    setGuiLogWriter(&sink);
    setDownloadDir(dir.path() + "/Downloads");
    std::filesystem::create_directories(dir.path() + "/Downloads");
    window.resize(350, 700);
  }
  void TearDown() override {
    // The output goes first: its lambda holds this fixture, and a line logged after the fixture is
    // gone would write into a destroyed sink.
    log::SetOutput({});
    setGuiLogWriter(nullptr);
    setDownloadDir(std::nullopt);
    setPrefs(previous);
    unsetenv("ZORV_NO_DIALOGS");
    // A deleted widget leaves its parent, so the window does not delete the page a second time.
    // Without build() the pointer is null and this does nothing.
    delete page;
  }
  // The tab as the shell builds it; the logger feeds the sink as in the graphical mode.
  void build() {
    log::SetOutput([this](std::string_view l) { sink.Write(l); });
    page = logTabItem(nullptr, &window).content;
    // From here the page lives inside the window, where the tests also look for the message boxes
    // and the save dialog.
    page->setParent(&window);
    window.show();
  }
  QPushButton* exportButton() { return page->findChild<QPushButton*>("exportLog"); }
  QCheckBox* check() { return page->findChild<QCheckBox*>("debugCheck"); }

  test::TempDir dir;
  std::shared_ptr<Preferences> previous;
  LogWriter sink;
  QWidget window;
  QWidget* page = nullptr;
};

TEST_F(LogTabTest, StoredTraceBecomesDebugWithoutEmptyingTheLog) {
  (void)prefs().SetString("debug-level", "trace");
  sink.Write("[info]\tbefore the build\n");
  build();
  EXPECT_EQ(prefs().String("debug-level"), "debug");
  EXPECT_EQ(log::GetLevel(), "debug");
  EXPECT_TRUE(check()->isChecked());
  EXPECT_FALSE(exportButton()->isHidden());
  // Unticking the box empties the log, so correcting "trace" to "debug" during the build must not
  // take that path, or the lines from start-up would be lost.
  EXPECT_NE(sink.fullLog().find("before the build"), std::string::npos);
  ASSERT_TRUE(tabCallbacks().count(kLogTab));
  // build() leaves a callback under kLogTab. Running it must leave the sink active, which is what
  // makes lines reach the view.
  tabCallbacks()[kLogTab]();
  EXPECT_TRUE(sink.isActive());
}

TEST_F(LogTabTest, OtherStoredLevelsLeaveTheCheckAndButtonAlone) {
  (void)prefs().SetString("debug-level", "warn");
  build();
  EXPECT_FALSE(check()->isChecked());
  EXPECT_TRUE(exportButton()->isHidden());
  // A level the check box cannot show, such as "warn", is not overwritten by building the tab. The
  // box is just left unticked, and the export button stays hidden with it.
  EXPECT_EQ(prefs().String("debug-level"), "warn");
}

TEST_F(LogTabTest, UntickingStoresErrorHidesExportAndEmptiesTheLog) {
  (void)prefs().SetString("debug-level", "debug");
  build();
  sink.active(true);
  LOG_INFO("a line before the switch");
  // The view has to hold a line before the click, otherwise the later check that it is empty would
  // prove nothing.
  ASSERT_TRUE(waitFor([&] { return !sink.segments().empty(); }));
  QTest::mouseClick(check(), Qt::LeftButton);
  EXPECT_FALSE(check()->isChecked());
  EXPECT_EQ(prefs().String("debug-level"), "error");
  EXPECT_EQ(log::GetLevel(), "error");
  EXPECT_TRUE(exportButton()->isHidden());
  // Both the full log and the view are empty as soon as the click returns, with no event loop run
  // in between.
  EXPECT_EQ(sink.fullLog(), "");
  EXPECT_TRUE(sink.segments().empty());
  QTest::mouseClick(check(), Qt::LeftButton);
  EXPECT_EQ(prefs().String("debug-level"), "debug");
  EXPECT_FALSE(exportButton()->isHidden());
}

TEST_F(LogTabTest, ExportWithoutDialogsWritesIntoDownloadsAndKeepsTheLogOnTheClipboard) {
  setenv("ZORV_NO_DIALOGS", "1", 1);
  (void)prefs().SetString("debug-level", "debug");
  build();
  LOG_INFO("worth keeping");
  // The text is taken before the click because an export can log lines of its own, as the
  // cancelled one does, and those are not part of what was saved.
  std::string log = sink.fullLog();
  QTest::mouseClick(exportButton(), Qt::LeftButton);
  std::string path = dir.path() + "/Downloads/" + kDebugLogFile;
  ASSERT_TRUE(std::filesystem::exists(path));
  std::stringstream saved;
  saved << std::ifstream(path).rdbuf();
  EXPECT_NE(saved.str().find("worth keeping"), std::string::npos);
  EXPECT_EQ(saved.str(), log);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), log);
  auto* info = window.findChild<QMessageBox*>("exportInfo");
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->text().contains(kDebugLogFile));
  info->close();
}

// No Downloads folder to write to: the box says the log was not saved, and why.
TEST_F(LogTabTest, ExportWithoutDownloadsSaysItWasNotSaved) {
  setenv("ZORV_NO_DIALOGS", "1", 1);
  // A regular file stands where the parent folder should be, so Downloads can be neither created
  // nor opened below it.
  std::ofstream(dir.path() + "/not-a-folder") << "x";
  setDownloadDir(dir.path() + "/not-a-folder/Downloads");
  (void)prefs().SetString("debug-level", "debug");
  build();
  LOG_INFO("still on the clipboard");
  QTest::mouseClick(exportButton(), Qt::LeftButton);
  auto* info = window.findChild<QMessageBox*>("exportInfo");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->icon(), QMessageBox::Warning);
  EXPECT_TRUE(info->text().contains(QString(kDebugLogFile) + " not saved: ")) << info->text().toStdString();
  EXPECT_NE(info->windowTitle(), QString("Saved all files to Download"));
  EXPECT_TRUE(QGuiApplication::clipboard()->text().contains("still on the clipboard"));
  info->close();
}

TEST_F(LogTabTest, CancellingTheSaveDialogWritesNoFile) {
  (void)prefs().SetString("debug-level", "debug");
  build();
  LOG_INFO("kept on the clipboard");
  QTest::mouseClick(exportButton(), Qt::LeftButton);
  QFileDialog* dialog = nullptr;
  // The dialog is looked for until it appears, as it need not exist yet when the click returns.
  ASSERT_TRUE(waitFor([&] { return (dialog = window.findChild<QFileDialog*>("fileSaveDialog")) != nullptr; }));
  dialog->reject();
  // The clipboard gets the log whether or not a file is saved, so cancelling still leaves the user
  // a copy.
  EXPECT_TRUE(QGuiApplication::clipboard()->text().contains("kept on the clipboard"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/Downloads/" + kDebugLogFile));
  EXPECT_NE(sink.fullLog().find("folder selection canceled"), std::string::npos);
}

TEST_F(LogTabTest, WrapSwitchFlipsWrapping) {
  (void)prefs().SetString("debug-level", "debug");
  build();
  auto* wrap = page->findChild<QPushButton*>("wrapSwitch");
  QTest::mouseClick(wrap, Qt::LeftButton);
  // Wrapping starts switched on, so the first click turns it off. The sink's flag and the label
  // have to change together.
  EXPECT_FALSE(sink.wrap());
  EXPECT_FALSE(sink.richText()->wordWrap());
  QTest::mouseClick(wrap, Qt::LeftButton);
  EXPECT_TRUE(sink.wrap());
}

}  // namespace
}  // namespace zorv::app
