// The rows' map and objects: the concurrent row map, the accessors of a row's objects, the key of an engine
// entry, and which rows a reload of the staging folder makes.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app_test_util.hpp"
#include "widgets/send_queue_rows.hpp"
#include "staging_test_util.hpp"
#include "files/symlink.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

TEST(RowMap, OneRowPerPathAndSnapshotWalks) {
  RowMap map;
  std::unique_ptr<FileRow> a(newFileRow("a")), b(newFileRow("b"));
  EXPECT_TRUE(mapEmpty(map));
  // Racing makers: exactly one wins.
  std::atomic<int> wins{0};
  {
    std::vector<std::jthread> ts;
    for (int i = 0; i < 8; ++i) ts.emplace_back([&] { wins += map.loadOrStore("/s/a", a.get()); });
  }
  EXPECT_EQ(wins, 1);
  EXPECT_FALSE(map.loadOrStore("/s/a", b.get()));
  EXPECT_TRUE(map.loadOrStore("/s/b", b.get()));
  auto [row, ok] = load(map, "/s/a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(row.data(), a.get());
  EXPECT_FALSE(load(map, "/s/c").second);
  int seen = 0;
  forEachFileEntry(map, [&](const std::string& path, Row) {
    ++seen;
    map.erase(path);  // the walk is on a snapshot
  });
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(mapEmpty(map));
}

TEST(RowAccessors, ApplyOnlyToObjectsOfTheirKind) {
  std::unique_ptr<FileRow> row(newFileRow("name"));
  int buttons = 0, bars = 0, labels = 0;
  button(row.get(), false, 0, [&](RowButton*) { ++buttons; });
  button(row.get(), false, 1, [&](RowButton*) { ++buttons; });  // object 1 is the bar
  button(row.get(), false, 2, [&](RowButton*) { ++buttons; });  // a queue row has no second button
  button(row.get(), false, 7, [&](RowButton*) { ++buttons; });
  bar(row.get(), false, [&](RowBar* b) {
    ++bars;
    EXPECT_DOUBLE_EQ(b->max(), 1);
  });
  label(row.get(), false, [&](RowLabel* l) {
    ++labels;
    EXPECT_EQ(l->text(), "name");
  });
  button(Row(), false, 0, [&](RowButton*) { ++buttons; });
  EXPECT_EQ(buttons, 1);
  EXPECT_EQ(bars, 1);
  EXPECT_EQ(labels, 1);

  FileRow bare;  // no objects at all
  label(&bare, false, [&](RowLabel*) { ++labels; });
  bar(&bare, false, [&](RowBar*) { ++bars; });
  button(&bare, false, 0, [&](RowButton*) { ++buttons; });
  EXPECT_EQ(labels + bars + buttons, 3);

  std::unique_ptr<FileRow> received(newFileRow("got", true));
  button(received.get(), false, 2, [&](RowButton* b) {
    ++buttons;
    EXPECT_EQ(b->objectName(), "rowSave");
  });
  EXPECT_EQ(buttons, 2);

  // Posted to the GUI thread: nothing until the event loop runs.
  label(row.get(), true, [&](RowLabel* l) { l->setText("later"); });
  EXPECT_EQ(row->text(), "name");
  test::drainEvents();
  EXPECT_EQ(row->text(), "later");
  // A row gone before the posted call runs is passed over.
  auto* gone = newFileRow("x");
  label(gone, true, [&](RowLabel*) { ++labels; });
  delete gone;
  test::drainEvents();
  EXPECT_EQ(labels, 1);
}

TEST(RowKeys, TrimDotSlash) {
  struct Case {
    const char* remote;
    const char* name;
    const char* key;
  };
  const Case cases[] = {
      {"./", "a.txt", "a.txt"},          {"sub/dir/", "x", "sub/dir/x"}, {"./a/../b/", "c", "b/c"},
      {"../../etc/", "passwd", "etc/passwd"}, {"/abs/", "f", "abs/f"},   {"", "f", "f"},
  };
  for (const auto& c : cases) {
    FileInfo f;
    f.FolderRemote = c.remote;
    f.Name = c.name;
    EXPECT_EQ(trimDotSlash(f), c.key) << c.remote << c.name;
  }
  FileInfo f;
  f.FolderSource = "/home/u/send";
  f.Name = "a.txt";
  EXPECT_EQ(sourceKey(f), "/home/u/send/a.txt");
}

TEST(ReloadPlan, KeysByEntryKindAndHiddenNames) {
  TempDir tmp;
  std::string send = tmp.path() + "/send", items = tmp.path() + "/items";
  writeFile(items + "/linked.txt", "l");
  writeFile(items + "/dir/inner", "i");
  writeFile(send + "/copied/x", "x");
  writeFile(send + "/zipped/y", "y");
  writeFile(send + "/zipped.zip", "PK");
  writeFile(send + "/zorv-marked-files.txt", "");
  writeFile(send + "/copied/zorv-marked-files.txt", "");  // inside a folder it is an ordinary file
  writeFile(send + "/zorv-stdin-42", "");
  writeFile(send + "/movie.PART", "");
  fs::create_symlink(items + "/linked.txt", send + "/linked.txt");
  fs::create_symlink(items + "/dir", send + "/dir");

  auto l = lsr(send);
  auto plan = planReload(ListKind::Send, l.paths, l.names);
  std::vector<std::pair<std::string, std::string>> present;
  for (const auto& p : plan.present) present.emplace_back(p.path, p.display);
  EXPECT_EQ(present, (std::vector<std::pair<std::string, std::string>>{
                         {send + "/copied", "copied/"},
                         {send + "/copied/x", "copied/x"},
                         {send + "/copied/zorv-marked-files.txt", "copied/zorv-marked-files.txt"},
                         {send + "/dir", "dir/"},
                         {items + "/dir/inner", "dir/inner"},   // a linked folder's files by their real paths
                         {items + "/linked.txt", "linked.txt"},  // a link to a file by its target
                         {send + "/movie.PART", "movie.PART"},
                         {send + "/zipped", "zipped/"},
                         {send + "/zipped.zip", "zipped.zip"}}));
  EXPECT_EQ(plan.zipped, std::vector<std::string>{send + "/zipped/y"});

  // The received-files list hides partial downloads, and shows a received standard input.
  auto recv = planReload(ListKind::Recv, l.paths, l.names);
  std::vector<std::string> shown;
  for (const auto& p : recv.present) shown.push_back(p.display);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "movie.PART"), 0);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), "zorv-stdin-42"), 1);
  EXPECT_EQ(recv.present.size(), plan.present.size());
}

}  // namespace
}  // namespace zorv::app
