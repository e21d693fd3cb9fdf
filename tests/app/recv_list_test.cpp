// The received-files list: which entries of the receive folder get rows, the text-item copy
// button, the partial file of an earlier receive, the zip-prefix rule, and removals that must
// never reach through a link to files outside the receive folder.
#include <filesystem>

#include <gtest/gtest.h>

#include <QWidget>

#include "app_test_util.hpp"
#include "widgets/file_row.hpp"
#include "prefs/prefs.hpp"
#include "widgets/progress.hpp"
#include "receive/recv_list.hpp"
#include "files/staging.hpp"
#include "staging_test_util.hpp"
#include "files/symlink.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

struct RecvListTest : ::testing::Test {
  void SetUp() override {
    old = setPrefs(std::make_shared<Preferences>(dir.path() + "/prefs.json"));
    root = dir.path() + "/recv";
    outside = dir.path() + "/home";
    fs::create_directories(root);
    fs::create_directories(outside);
    writeFile(outside + "/victim.txt", "the user's own file");
  }
  void TearDown() override {
    list.reset();
    test::drainEvents();
    setPrefs(old);
    forwardMode().store(false);
  }
  std::shared_ptr<RecvList> make(const std::string& deleteFile = "") {
    boxes.push_back(std::make_unique<QWidget>());
    list = RecvList::create(boxes.back().get(), root, deleteFile);
    return list;
  }
  std::set<std::string> keys() {
    std::set<std::string> out;
    for (auto& [path, row] : list->rows().snapshot()) out.insert(path.substr(root.size() + 1));
    return out;
  }
  std::string labelOf(const std::string& rel) {
    Row row = list->rows().load(root + "/" + rel);
    std::string text;
    label(row, false, [&](RowLabel* l) { text = l->text().toStdString(); });
    return text;
  }
  std::string saveButtonName(const std::string& rel) {
    Row row = list->rows().load(root + "/" + rel);
    std::string name;
    button(row, false, 2, [&](RowButton* b) { name = b->objectName().toStdString(); });
    return name;
  }

  TempDir dir;
  std::shared_ptr<Preferences> old;
  std::string root, outside;
  std::vector<std::unique_ptr<QWidget>> boxes;
  std::shared_ptr<RecvList> list;
};

TEST_F(RecvListTest, RowsFollowTheFolderAndHideEngineFiles) {
  writeFile(root + "/a.txt", "a");
  writeFile(root + "/sub/b.txt", "bb");
  writeFile(root + "/zorv-marked-files.txt", "x");
  writeFile(root + "/big.iso.PART", "partial");
  writeFile(root + "/sub/c.part", "partial");
  std::string text = "a received text";
  std::string item = hashToFilename(text);
  writeFile(root + "/" + item, text);
  std::string fake = hashToFilename("something else");
  writeFile(root + "/" + fake, "not what its name says");
  make()->rescanRecv();
  EXPECT_EQ(keys(), (std::set<std::string>{"a.txt", "sub", "sub/b.txt", item, fake}));
  EXPECT_EQ(labelOf("sub"), "sub/");
  EXPECT_EQ(labelOf("sub/b.txt"), "sub/b.txt");
  // Only content that matches its name is a text item with a copy button.
  EXPECT_EQ(saveButtonName(item), "recvCopy");
  EXPECT_EQ(saveButtonName(fake), "recvSave");
  EXPECT_EQ(saveButtonName("a.txt"), "recvSave");

  // Deleted outside the program: the row goes; added outside: a row comes.
  fs::remove(root + "/a.txt");
  writeFile(root + "/new.bin", "n");
  list->rescanRecv();
  EXPECT_FALSE(keys().contains("a.txt"));
  EXPECT_TRUE(keys().contains("new.bin"));
}

TEST_F(RecvListTest, AllCompleteOnlyWithEveryBarFull) {
  make();
  EXPECT_TRUE(list->allComplete());
  writeFile(root + "/a.bin", std::string(1000, 'x'));
  list->rescanRecv();
  EXPECT_TRUE(list->allComplete());
  list->makeRecvRow(root + "/a.bin", [](FileRow& r) { r.setValue(10); });
  EXPECT_FALSE(list->allComplete());
}

// The files earlier receives stopped in stay for a resume (as after a crash), listed as incomplete:
// remove, no save, no full bar. A mark goes with its file.
TEST_F(RecvListTest, PartialFilesOfEarlierReceivesStayListedAsIncomplete) {
  writeFile(root + "/movie.mkv", std::string(4000, 'x'));
  writeFile(root + "/song.ogg", std::string(3000, 'y'));
  writeFile(root + "/whole.txt", "whole");
  const std::string marks = partialText({root + "/movie.mkv", root + "/song.ogg", root + "/gone.bin"});
  ASSERT_TRUE(prefs().SetString("DeleteFile", marks));
  for (int scan = 0; scan < 2; ++scan) {  // the first rescan at start, the next at a tab selection
    if (scan == 0) make(marks);
    list->rescanRecv();
    EXPECT_EQ(keys(), (std::set<std::string>{"movie.mkv", "song.ogg", "whole.txt"}));
    for (const char* name : {"movie.mkv", "song.ogg"}) {
      Row row = list->rows().load(root + "/" + name);
      ASSERT_TRUE(row) << name;
      EXPECT_TRUE(row->actionVisible()) << name;
      EXPECT_FALSE(row->secondVisible()) << name;
      auto bar = row->barValueMax();
      ASSERT_TRUE(bar);
      EXPECT_LT(bar->first, bar->second) << name;
    }
    EXPECT_TRUE(list->rows().load(root + "/whole.txt")->secondVisible());
    EXPECT_FALSE(list->allComplete()) << "a forwarding send must not take them for whole ones";
  }
  EXPECT_EQ(readFile(root + "/movie.mkv"), std::string(4000, 'x'));
  EXPECT_EQ(partialSet(prefs().String("DeleteFile")), partialSet(partialText({root + "/movie.mkv", root + "/song.ogg"})));
  // Removed by its button, the file and its mark go.
  ASSERT_TRUE(list->removeEntry(root + "/movie.mkv", {}, true));
  list->rescanRecv();
  EXPECT_FALSE(fs::exists(root + "/movie.mkv"));
  EXPECT_EQ(prefs().String("DeleteFile"), root + "/song.ogg");

  // An older single path reads as one mark; the folder itself (a cancel before the file list)
  // and a name outside it are never touched.
  make(root)->rescanRecv();
  EXPECT_TRUE(fs::is_directory(root));
  make(outside + "/victim.txt")->rescanRecv();
  EXPECT_EQ(readFile(outside + "/victim.txt"), "the user's own file");
}

// A peer-sent link leads rows to files outside; removing, removing all and a rescan must never
// delete them.
TEST_F(RecvListTest, RemovalsNeverReachThroughALink) {
  fs::create_directories(outside + "/docs");
  writeFile(outside + "/docs/keep.txt", "keep");
  fs::create_directory_symlink(outside + "/docs", root + "/docs");
  fs::create_symlink(outside + "/victim.txt", root + "/victim.txt");
  writeFile(root + "/mine.txt", "mine");
  make()->rescanRecv();

  struct Case {
    std::string path;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{
           {outside + "/victim.txt", false},
           {outside + "/docs/keep.txt", false},
           {root + "/docs/keep.txt", false},
           {root + "/../home/victim.txt", false},
           {root, false},
           {root + "/mine.txt", true},
           {root + "/docs", true},  // the link itself
       }) {
    EXPECT_EQ(static_cast<bool>(insideRecvFolder(root, c.path)), c.allowed) << c.path;
  }

  EXPECT_TRUE(keys().contains("victim.txt"));
  EXPECT_TRUE(keys().contains("docs/keep.txt"));
  for (const auto& p : {outside + "/victim.txt", outside + "/docs/keep.txt", root + "/docs/keep.txt"}) {
    EXPECT_FALSE(list->removeEntry(p, {}, true)) << p;
  }
  EXPECT_EQ(readFile(outside + "/victim.txt"), "the user's own file");
  EXPECT_EQ(readFile(outside + "/docs/keep.txt"), "keep");

  list->clearRecvList(true);
  test::drainEvents();
  EXPECT_EQ(readFile(outside + "/victim.txt"), "the user's own file");
  EXPECT_EQ(readFile(outside + "/docs/keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(root + "/mine.txt"));
  EXPECT_FALSE(fs::is_symlink(root + "/docs"));
  EXPECT_FALSE(fs::is_symlink(root + "/victim.txt"));
  list->rescanRecv();
  EXPECT_TRUE(keys().empty());
}

TEST_F(RecvListTest, RemoveDeletesAFolderWithItsRows) {
  writeFile(root + "/pics/a.jpg", "a");
  writeFile(root + "/pics/deep/b.jpg", "b");
  make()->rescanRecv();
  ASSERT_TRUE(keys().contains("pics/deep/b.jpg"));
  EXPECT_TRUE(list->removeEntry(root + "/pics", {}, true));
  EXPECT_FALSE(fs::exists(root + "/pics"));
  EXPECT_TRUE(keys().empty());
}

// The folder of an archive is hidden while the archive lies beside it; of the rows left from an
// earlier rescan only files this program unpacked in this receive are deleted.
TEST_F(RecvListTest, ZipPrefixDeletesOnlyWhatThisReceiveUnpacked) {
  writeFile(root + "/pics/old.jpg", "from an earlier receive");
  make();
  list->beginUnpack({root + "/pics.zip"});
  writeFile(root + "/pics/new.jpg", "unpacked now");
  list->endUnpack();
  EXPECT_EQ(list->unpacked(), (std::set<std::string>{root + "/pics/new.jpg"}));
  list->rescanRecv();
  ASSERT_TRUE(keys().contains("pics/old.jpg"));
  ASSERT_TRUE(keys().contains("pics/new.jpg"));

  struct Case {
    bool forward;
    bool newGone;
  };
  for (Case c : {Case{true, false}, Case{false, true}}) {
    forwardMode().store(c.forward);
    writeFile(root + "/PICS.ZIP", "archive");
    fs::rename(root + "/PICS.ZIP", root + "/pics.ZIP");
    list->rescanRecv();
    EXPECT_TRUE(keys().contains("pics.ZIP")) << c.forward;
    EXPECT_FALSE(keys().contains("pics/old.jpg")) << c.forward;
    EXPECT_TRUE(fs::exists(root + "/pics/old.jpg")) << c.forward;
    EXPECT_EQ(!fs::exists(root + "/pics/new.jpg"), c.newGone) << c.forward;
    // Back to the rows of the folder for the next case.
    fs::remove(root + "/pics.ZIP");
    list->rescanRecv();
  }
}

// The end of a receive: the rows the monitor made stay (the same objects), with full bars and both
// buttons; a file that never arrived loses its row; a text item gets its copy button; a file
// below an unpacked archive's folder loses its row but is not deleted.
TEST_F(RecvListTest, SettlingAfterAReceiveKeepsItsRowsAndShowsWhatTheFolderHolds) {
  std::string text = "a received text";
  std::string item = hashToFilename(text);
  make();
  list->beginUnpack({root + "/pics.zip"});
  auto rows = list->makeRecvRows({{root + "/a.bin", "a.bin", 1000.0},
                                  {root + "/gone.bin", "gone.bin", 5.0},
                                  {root + "/" + item, QString::fromStdString(item), double(text.size())},
                                  {root + "/pics/p.jpg", "pics/p.jpg", 3.0}});
  test::drainEvents();
  ProgressWrapper w = NewRowProgressWrapper(rows[0]);
  w.SetValue(400);
  writeFile(root + "/a.bin", std::string(1000, 'x'));
  writeFile(root + "/" + item, text);
  writeFile(root + "/pics.zip", "archive");
  writeFile(root + "/pics/p.jpg", "jpg");
  list->endUnpack();
  test::drainEvents();
  EXPECT_EQ(rows[0]->barValueMax(), (std::pair<double, double>{400, 1000}));
  EXPECT_FALSE(list->allComplete());

  list->settleAfterReceive();
  test::drainEvents();
  EXPECT_EQ(keys(), (std::set<std::string>{"a.bin", item, "pics", "pics.zip"}));
  EXPECT_EQ(list->rows().load(root + "/a.bin").data(), rows[0].data());
  EXPECT_EQ(rows[0]->barValueMax(), (std::pair<double, double>{1000, 1000}));
  EXPECT_EQ(labelOf("a.bin"), "a.bin");
  EXPECT_EQ(saveButtonName("a.bin"), "recvSave");
  bool shown = false;
  button(list->rows().load(root + "/a.bin"), false, 0, [&](RowButton* b) { shown = !b->isHidden(); });
  EXPECT_TRUE(shown);
  EXPECT_EQ(saveButtonName(item), "recvCopy");
  EXPECT_TRUE(fs::exists(root + "/pics/p.jpg"));
  EXPECT_TRUE(list->allComplete());
}

// A received folder of thousands of files: every row is a line of the list at once (the view
// draws the ones on screen), the monitor's calls move a row's state, and the list empties and
// refills in order.
TEST_F(RecvListTest, ManyRowsAreLinesOfTheListWithTheirState) {
  constexpr int kRows = 2000;
  make();
  boxes.back()->resize(300, 400);
  std::vector<RecvList::RowRequest> requests;
  for (int i = 0; i < kRows; ++i)
    requests.push_back({root + "/big/f" + std::to_string(i), QString("big/f%1").arg(i), 100.0 + i});
  auto rows = list->makeRecvRows(requests);
  test::drainEvents();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(list->rows().size(), static_cast<size_t>(kRows));
  EXPECT_EQ(list->shownRows(), kRows);
  Row late = rows[300];
  EXPECT_EQ(late->line(), 300);
  EXPECT_EQ(list->model()->rowAt(300), late.data());
  EXPECT_EQ(late->text(), "big/f300");
  EXPECT_EQ(late->barValueMax(), (std::pair<double, double>{0, 400}));
  EXPECT_FALSE(late->actionVisible()) << "no buttons while the file arrives";
  EXPECT_FALSE(list->allComplete());

  ProgressWrapper w = NewRowProgressWrapper(late);
  w.SetValue(150);
  test::drainEvents();
  EXPECT_EQ(late->barValueMax(), (std::pair<double, double>{150, 400}));
  double value = 0;
  app::bar(late, false, [&](RowBar* b) { value = b->value(); });
  EXPECT_DOUBLE_EQ(value, 150);

  list->clearRecvList(false);
  test::drainEvents();
  EXPECT_EQ(list->rows().size(), 0u);
  EXPECT_EQ(list->shownRows(), 0);

  // The folder itself: one row per entry, full bars, visible buttons.
  for (int i = 0; i < kRows; ++i) writeFile(root + "/big/f" + std::to_string(i), "x");
  list->rescanRecv();
  test::drainEvents();
  EXPECT_EQ(list->rows().size(), static_cast<size_t>(kRows) + 1);
  EXPECT_EQ(list->shownRows(), kRows + 1);
  EXPECT_TRUE(list->allComplete());
  EXPECT_EQ(labelOf("big/f7"), "big/f7");
  EXPECT_EQ(saveButtonName("big/f1999"), "recvSave");
  // Removing every row, one call each, empties the list in one pass.
  list->clearRecvList(true);
  test::drainEvents();
  EXPECT_EQ(list->shownRows(), 0);
  EXPECT_FALSE(fs::exists(root + "/big"));
}

}  // namespace
}  // namespace zorv::app
