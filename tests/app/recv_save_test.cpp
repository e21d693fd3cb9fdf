// Saving received files: free target names instead of overwriting, folders copied whole before
// their source goes, links never followed, and a second save of a running entry refused.
#include <cstdlib>
#include <filesystem>

#include <mutex>

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QWidget>

#include "app_test_util.hpp"
#include "prefs/prefs.hpp"
#include "widgets/progress.hpp"
#include "receive/recv_list.hpp"
#include "receive/recv_save.hpp"
#include "staging_test_util.hpp"
#include "files/storage.hpp"
#include "files/symlink.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::waitFor;
using test::writeFile;

// The counter goes before the last extension only, so a.tar.gz becomes a.tar (1).gz. A leading dot
// starts no extension, so .bashrc takes its counter at the end, as README and the folder pics do.
TEST(RecvSaveNames, FreeNameBesideATakenOne) {
  TempDir dir;
  const std::string d = dir.path();
  writeFile(d + "/a.txt", "1");
  writeFile(d + "/b.txt", "1");
  // With b.txt and b (1).txt both taken, the search has to go on to b (2).txt instead of stopping
  // at the first counter.
  writeFile(d + "/b (1).txt", "1");
  writeFile(d + "/.bashrc", "1");
  writeFile(d + "/README", "1");
  writeFile(d + "/a.tar.gz", "1");
  fs::create_directories(d + "/pics");
  // The link's target is never created, so a check that follows links would call this name free.
  // Expecting "dangling (1)" makes the link itself count as taking the name.
  fs::create_symlink(d + "/nowhere", d + "/dangling");
  struct Case {
    std::string name, want;
  };
  for (const Case& c : std::vector<Case>{{"free.txt", "free.txt"},
                                         {"a.txt", "a (1).txt"},
                                         {"b.txt", "b (2).txt"},
                                         {".bashrc", ".bashrc (1)"},
                                         {"README", "README (1)"},
                                         {"a.tar.gz", "a.tar (1).gz"},
                                         {"pics", "pics (1)"},
                                         {"dangling", "dangling (1)"}}) {
    EXPECT_EQ(freeSaveName(d + "/" + c.name), d + "/" + c.want) << c.name;
  }
}

TEST(RecvSaveNames, InsideFolderIsStrictlyBelow) {
  struct Case {
    std::string path;
    bool inside;
  };
  // One folder is written with a trailing slash and one without, and both must match the same way.
  // A folder is not inside itself, so /r/pics gives false while /r/pics//deep/b.jpg, with its
  // doubled slash, gives true.
  std::vector<std::string> folders{"/r/pics", "/r/docs/"};
  for (const Case& c : std::vector<Case>{{"/r/pics/a.jpg", true},
                                         {"/r/pics//deep/b.jpg", true},
                                         {"/r/pics", false},
                                         {"/r/pictures/a.jpg", false},
                                         {"/r/docs/x", true},
                                         {"/r/x", false}}) {
    EXPECT_EQ(insideFolder(c.path, folders), c.inside) << c.path;
  }
}

struct RecvSaveTest : ::testing::Test {
  void SetUp() override {
    // setPrefs hands back the store it replaces; TearDown needs it to undo this process-wide
    // change.
    old = setPrefs(std::make_shared<Preferences>(dir.path() + "/prefs.json"));
    root = dir.path() + "/recv";
    downloads = dir.path() + "/Downloads";
    outside = dir.path() + "/home";
    fs::create_directories(root);
    fs::create_directories(downloads);
    fs::create_directories(outside);
    setDownloadDir(downloads);
    list = RecvList::create(&box, root, "");
    // The copy worker reports from its own thread: what it writes is read under the lock.
    saver = RecvSaver::create(list, &window,
                              {[this](const QString& s) {
                                 std::lock_guard lock(mu);
                                 // Each status replaces the one before, so a test sees the latest
                                 // only, while toasts pile up and can be searched afterwards.
                                 status = s.toStdString();
                               },
                               [this](const QString& s) {
                                 std::lock_guard lock(mu);
                                 toasts.push_back(s.toStdString());
                               }});
  }
  // Copies are waited for first because the report callbacks capture this: a worker still
  // reporting after the fixture is gone would lock a destroyed mutex. Saver and list are let go
  // before the widgets they were given are destroyed.
  void TearDown() override {
    waitCopies();
    // A failed ASSERT leaves its test early, possibly with a picker still open, so leftover
    // dialogs are closed here and their events handled while the saver still exists.
    for (auto* d : window.findChildren<QFileDialog*>()) d->reject();
    test::drainEvents();
    saver.reset();
    list.reset();
    setDownloadDir(std::nullopt);
    // Environment variables outlive a test, so they are removed here even if the test stopped
    // halfway. Removing one that was never set does nothing.
    unsetenv("ZORV_NO_RENAME");
    unsetenv("ZORV_NO_DIALOGS");
    setPrefs(old);
  }
  std::string currentStatus() {
    std::lock_guard lock(mu);
    return status;
  }
  void clearReports() {
    std::lock_guard lock(mu);
    status.clear();
    toasts.clear();
  }
  bool noToasts() {
    std::lock_guard lock(mu);
    return toasts.empty();
  }
  // Matches part of a toast, so tests can name the piece that matters without fixing the whole
  // wording.
  bool toasted(const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& t : toasts)
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
  // Asks only about entries that still have a row, so an empty list counts as idle. The tests that
  // wait on it call waitCopies afterwards before looking at the disk.
  bool idle() {
    for (auto& [path, row] : list->rows().snapshot())
      if (saver->saving(path)) return false;
    return true;
  }

  TempDir dir;
  std::shared_ptr<Preferences> old;
  std::string root, downloads, outside;
  QWidget box, window;
  std::shared_ptr<RecvList> list;
  std::shared_ptr<RecvSaver> saver;
  // Held by both report callbacks and by the helpers that read or clear status and toasts.
  std::mutex mu;
  std::string status;
  std::vector<std::string> toasts;
};

// Moved or, with moves turned off, copied with progress: either way nothing in Downloads is
// replaced, the folder arrives whole, and the receive folder is emptied.
TEST_F(RecvSaveTest, SaveAllToDownloadsTakesFreeNames) {
  for (bool noRename : {false, true}) {
    SCOPED_TRACE(noRename ? "copy" : "move");
    if (noRename) setenv("ZORV_NO_RENAME", "1", 1);
    // Both passes need the same starting Downloads. Left as it was, x (1).txt from the move pass
    // would be taken and the copy pass would have to use x (2).txt.
    fs::remove_all(downloads);
    fs::create_directories(downloads);
    writeFile(downloads + "/x.txt", "already there");
    writeFile(downloads + "/pics/a.jpg", "older picture");
    writeFile(root + "/x.txt", "received x");
    writeFile(root + "/pics/a.jpg", "new picture");
    writeFile(root + "/pics/deep/b.jpg", "b");
    list->rescanRecv();
    // Without this, the first pass's "saved as x (1).txt" toast would satisfy the check in the
    // second pass too.
    clearReports();
    saver->saveAllToDownloads();
    ASSERT_TRUE(waitFor([&] { return list->rows().empty() && currentStatus().find("Download") != std::string::npos; }));
    waitCopies();
    EXPECT_EQ(readFile(downloads + "/x.txt"), "already there");
    EXPECT_EQ(readFile(downloads + "/x (1).txt"), "received x");
    EXPECT_EQ(readFile(downloads + "/pics/a.jpg"), "older picture");
    // The counter goes on the folder as a unit: pics becomes pics (1), and the files in it keep
    // their names instead of being merged into the older pics.
    EXPECT_EQ(readFile(downloads + "/pics (1)/a.jpg"), "new picture");
    EXPECT_EQ(readFile(downloads + "/pics (1)/deep/b.jpg"), "b");
    EXPECT_TRUE(toasted("saved as x (1).txt"));
    EXPECT_TRUE(ls(root).empty());
    EXPECT_EQ(currentStatus(), "Saved all files to Download");
  }
}

// A link inside a received folder must not lead the copy to the user's files; the folder then
// is not whole and stays where it is.
TEST_F(RecvSaveTest, FolderWithALinkOutIsNotWholeAndStays) {
  writeFile(outside + "/secret.txt", "private");
  writeFile(root + "/evil/ok.txt", "ok");
  fs::create_directory_symlink(outside, root + "/evil/home");
  fs::create_symlink(outside + "/secret.txt", root + "/top-link.txt");
  list->rescanRecv();
  saver->saveAllToDownloads();
  // The evil folder stays behind, so waiting for an empty list, as the test above does, would not
  // work; the wait is for no listed entry being saved.
  ASSERT_TRUE(waitFor([&] { return idle(); }));
  waitCopies();
  test::drainEvents();
  // exists follows links, and the target in outside is still there, so this fails if the secret
  // was copied and also if the link itself was carried over. The check on top-link.txt works the
  // same way.
  EXPECT_FALSE(fs::exists(downloads + "/evil/home/secret.txt"));
  EXPECT_FALSE(fs::exists(downloads + "/top-link.txt"));
  EXPECT_EQ(readFile(root + "/evil/ok.txt"), "ok");
  EXPECT_TRUE(fs::is_symlink(root + "/top-link.txt"));
  // Removing a source folder through its link would delete the user's own file, so the target is
  // read once more at the end.
  EXPECT_EQ(readFile(outside + "/secret.txt"), "private");
}

TEST_F(RecvSaveTest, SecondSaveOfARunningEntryIsRefused) {
  writeFile(root + "/sub/y.txt", "y");
  list->rescanRecv();
  std::string entry = root + "/sub/y.txt";
  saver->saveOne(entry);  // a file in a folder: the folder picker opens
  auto dialogs = window.findChildren<QFileDialog*>("folderOpenDialog");
  ASSERT_EQ(dialogs.size(), 1);
  // An entry counts as being saved from the moment its picker opens, not just while bytes are
  // copied. The open dialog therefore keeps the first save running for as long as the test needs.
  EXPECT_TRUE(saver->saving(entry));
  saver->saveOne(entry);
  saver->saveOne(root + "/sub");  // the folder that holds it
  EXPECT_TRUE(toasted("sub/y.txt is being saved already"));
  EXPECT_TRUE(toasted("sub is being saved already"));
  // A refused save must stop before its dialog: still one picker after three calls.
  EXPECT_EQ(window.findChildren<QFileDialog*>("folderOpenDialog").size(), 1);

  // The picked folder gets sub/y.txt; the entry leaves the receive folder.
  std::string picked = dir.path() + "/picked";
  fs::create_directories(picked);
  dialogs[0]->setDirectory(QString::fromStdString(picked));
  dialogs[0]->selectFile(QString::fromStdString(picked));
  // QFileDialog makes accept protected while QDialog has it public. The cast gets access, and the
  // virtual call still runs the file dialog's own version.
  static_cast<QDialog*>(dialogs[0])->accept();
  ASSERT_TRUE(waitFor([&] { return !saver->saving(entry); }));
  waitCopies();
  EXPECT_EQ(readFile(picked + "/sub/y.txt"), "y");
  EXPECT_FALSE(fs::exists(entry));
}

// The save dialog opens in Downloads; picking the received file itself (the dialog asks before
// replacing it) leaves the file whole and its row in the list.
TEST_F(RecvSaveTest, SaveOneOntoItselfKeepsTheFile) {
  writeFile(root + "/x.txt", "received x");
  list->rescanRecv();
  std::string entry = root + "/x.txt";
  saver->saveOne(entry);
  auto saves = window.findChildren<QFileDialog*>("fileSaveDialog");
  ASSERT_EQ(saves.size(), 1);
  EXPECT_EQ(saves[0]->directory().absolutePath().toStdString(), downloads);
  saves[0]->setDirectory(QString::fromStdString(root));
  saves[0]->selectFile(QString::fromStdString(entry));
  // Without this option accept would put up its own overwrite question and wait for an answer
  // nobody gives.
  saves[0]->setOption(QFileDialog::DontConfirmOverwrite);  // the user said yes to "replace?"
  static_cast<QDialog*>(saves[0])->accept();
  ASSERT_TRUE(waitFor([&] { return !saver->saving(entry); }));
  waitCopies();
  test::drainEvents();
  // Source and target are one file here, so copying and then removing the source would lose the
  // only copy; hence the check of content and row.
  EXPECT_EQ(readFile(entry), "received x");
  EXPECT_TRUE(list->rows().contains(entry));
  EXPECT_TRUE(toasted("that is the file being saved"));
}

// A name that cannot take its " (1)" and a folder with an empty subfolder: the folder arrives
// whole, empty subfolder included, and the status says what was not saved, which stays listed.
TEST_F(RecvSaveTest, SaveAllTellsWhatWasNotSavedAndKeepsIt) {
  // 250 letters and ".txt" make 254 bytes, within the usual 255-byte limit for a file name. Adding
  // " (1)" makes 258, so the free name cannot be created.
  std::string longName = std::string(250, 'n') + ".txt";
  writeFile(downloads + "/" + longName, "mine");
  writeFile(root + "/" + longName, "theirs");
  writeFile(root + "/tree/a.txt", "a");
  // No file inside would bring this folder along, so it arrives only if the copy handles folders
  // in their own right.
  fs::create_directories(root + "/tree/empty");
  list->rescanRecv();
  status.clear();
  saver->saveAllToDownloads();
  ASSERT_TRUE(waitFor([&] { return !status.empty() && idle(); }));
  waitCopies();
  test::drainEvents();
  // rfind from position 0 is a prefix test: the reason after the last colon is left open. The tree
  // counts as one entry, however much it holds, which gives 1 of 2.
  EXPECT_EQ(status.rfind("Saved 1 of 2 entries to Download; not saved: " + longName + ": ", 0), 0u) << status;
  EXPECT_TRUE(toasted("not saved: "));
  EXPECT_EQ(readFile(root + "/" + longName), "theirs");
  EXPECT_TRUE(list->rows().contains(root + "/" + longName));
  EXPECT_EQ(readFile(downloads + "/" + longName), "mine");
  EXPECT_EQ(readFile(downloads + "/tree/a.txt"), "a");
  EXPECT_TRUE(fs::is_directory(downloads + "/tree/empty"));
  EXPECT_FALSE(fs::exists(root + "/tree"));
}

// With dialogs turned off, saveOne takes the Downloads route: a free name beside the taken one,
// and the same closing status as a save of all files.
TEST_F(RecvSaveTest, SaveOneWithoutDialogsGoesToDownloads) {
  setenv("ZORV_NO_DIALOGS", "1", 1);
  writeFile(downloads + "/x.txt", "mine");
  writeFile(root + "/x.txt", "theirs");
  list->rescanRecv();
  saver->saveOne(root + "/x.txt");
  ASSERT_TRUE(waitFor([&] { return !fs::exists(root + "/x.txt") && !saver->saving(root + "/x.txt"); }));
  EXPECT_EQ(readFile(downloads + "/x.txt"), "mine");
  EXPECT_EQ(readFile(downloads + "/x (1).txt"), "theirs");
  EXPECT_EQ(currentStatus(), "Saved all files to Download");
}

TEST_F(RecvSaveTest, SaveAllOnAnEmptyList) {
  saver->saveAll();
  EXPECT_TRUE(toasted("no files to save"));
  // Drops the toast from saveAll, which would otherwise fail the next check. On an empty list only
  // saveAll speaks up; saveAllToDownloads stays silent.
  clearReports();
  saver->saveAllToDownloads();
  EXPECT_TRUE(noToasts());
  EXPECT_TRUE(currentStatus().empty());
}

}  // namespace
}  // namespace zorv::app
