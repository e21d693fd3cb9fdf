// Tree copies through a caller's per-file function, with progress rows, a mid-copy cancel and the
// report of what was passed over; and the guarded rename.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "app_test_util.hpp"
#include "files/copy.hpp"
#include "widgets/progress.hpp"
#include "widgets/send_queue_rows.hpp"
#include "staging_test_util.hpp"
#include "files/storage.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::waitFor;
using test::writeFile;

// Copies at once and records the calls; fails for the sources named in fail.
struct Recorder {
  std::vector<std::pair<std::string, std::string>> calls;
  std::set<std::string> fail;
  CopyFileFunc fn() {
    return [this](const QUrl& src, const std::string& dst) -> Result<> {
      std::string path = src.path().toStdString();
      calls.emplace_back(path, dst);
      if (fail.contains(fs::path(path).filename().string())) return Fail("refused");
      fs::copy_file(path, dst, fs::copy_options::overwrite_existing);
      return Ok();
    };
  }
};

TEST(CopyFiles, CopiesATreeDepthFirstWithSanitisedNames) {
  TempDir tmp;
  std::string src = tmp.path() + "/src", dst = tmp.path() + "/send/src";
  writeFile(src + "/b.txt", "b");
  writeFile(src + "/a/x\ty", "x");  // the tab is dropped in the copy
  writeFile(src + "/a/deep/z", "z");
  Recorder rec;
  auto r = copyFiles(fileURI(src), dst, rec.fn());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->whole());
  EXPECT_EQ(rec.calls, (std::vector<std::pair<std::string, std::string>>{
                           {src + "/a/deep/z", dst + "/a/deep/z"},
                           {src + "/a/x\ty", dst + "/a/xy"},
                           {src + "/b.txt", dst + "/b.txt"}}));
  EXPECT_EQ(readFile(dst + "/a/deep/z"), "z");
  EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(CopyFiles, ASingleFileGoesToTheDestinationAsIs) {
  TempDir tmp;
  writeFile(tmp.path() + "/f", "f");
  Recorder rec;
  std::string dst = tmp.path() + "/no/such/folder/f";
  auto r = copyFiles(fileURI(tmp.path() + "/f"), dst, [&](const QUrl& s, const std::string& d) -> Result<> {
    rec.calls.emplace_back(s.path().toStdString(), d);
    return Ok();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(rec.calls, (std::vector<std::pair<std::string, std::string>>{{tmp.path() + "/f", dst}}));
  EXPECT_FALSE(fs::exists(tmp.path() + "/no"));
  // A failing single copy is the top of the tree: its error is the result.
  EXPECT_FALSE(copyFiles(fileURI(tmp.path() + "/f"), dst, [](const QUrl&, const std::string&) { return Result<>(Fail("x")); }));
}

TEST(CopyFiles, AnEmptyFolderIsCopiedAsOne) {
  TempDir tmp;
  fs::create_directories(tmp.path() + "/empty");
  Recorder rec;
  auto r = copyFiles(fileURI(tmp.path() + "/empty"), tmp.path() + "/out", rec.fn());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->whole());
  EXPECT_TRUE(fs::is_directory(tmp.path() + "/out"));
}

TEST(CopyFiles, WhatIsPassedOverBelowTheTopIsReported) {
  TempDir tmp;
  std::string src = tmp.path() + "/src", dst = tmp.path() + "/dst";
  writeFile(src + "/bad", "x");
  writeFile(src + "/good", "g");
  fs::create_directories(src + "/hollow");
  Recorder rec;
  rec.fail = {"bad"};
  auto r = copyFiles(fileURI(src), dst, rec.fn());
  ASSERT_TRUE(r) << "failures below the top are not the result";
  EXPECT_FALSE(r->whole());
  ASSERT_EQ(r->skipped.size(), 1u);
  EXPECT_TRUE(r->skipped[0].contains("walk copyFile")) << r->skipped[0].text();
  EXPECT_TRUE(r->skipped[0].contains("refused"));
  EXPECT_EQ(readFile(dst + "/good"), "g");
  EXPECT_TRUE(fs::is_directory(dst + "/hollow")) << "an empty subfolder is made";
}

TEST(Rename, Refusals) {
  TempDir tmp;
  std::string a = tmp.path() + "/a";
  writeFile(a + "/f", "f");
  auto r = Rename(a, a + "/sub");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "destination cannot be inside source directory");
  ASSERT_TRUE(Rename(a, tmp.path() + "/ab"));
  EXPECT_EQ(readFile(tmp.path() + "/ab/f"), "f");
  EXPECT_FALSE(Rename(tmp.path() + "/missing", tmp.path() + "/x"));

  setenv("ZORV_NO_RENAME", "1", 1);
  r = Rename(tmp.path() + "/missing", tmp.path() + "/x");
  unsetenv("ZORV_NO_RENAME");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "no rename");
}

// A per-file step as the queue adders make it: a row per file, copied with progress; the test
// waits for every done.
struct RowCopies {
  RowMap rows;
  std::mutex mu;
  std::vector<std::optional<Error>> results;
  std::atomic<int> pending{0};
  CopyFileFunc fn() {
    return [this](const QUrl& src, const std::string& dst) -> Result<> {
      ++pending;
      std::string source = src.path().toStdString();
      runOnMain([this, source, dst] {
        Row row = newFileRow(QString::fromStdString(fs::path(dst).filename().string()));
        rows.loadOrStore(dst, row);
        CopyFileProgress(source, dst, row, [this](std::optional<Error> e) {
          std::lock_guard lock(mu);
          results.push_back(std::move(e));
          --pending;
        });
      });
      return Ok();
    };
  }
  ~RowCopies() {
    for (auto& [p, r] : rows.snapshot()) delete r.data();
  }
};

TEST(CopyWithRows, EveryFileGetsARowThatEndsFull) {
  TempDir tmp;
  std::string src = tmp.path() + "/src", dst = tmp.path() + "/send/src";
  writeFile(src + "/big", std::string(300000, 'b'));
  writeFile(src + "/empty", "");
  writeFile(src + "/sub/small", "s");
  fs::last_write_time(src + "/big", fs::file_time_type::clock::now() - std::chrono::hours(48));
  RowCopies copies;
  ASSERT_TRUE(copyFiles(fileURI(src), dst, copies.fn()));
  ASSERT_TRUE(waitFor([&] { return copies.pending == 0 && copies.rows.size() == 3; }));
  test::drainEvents();
  for (const auto& e : copies.results) EXPECT_FALSE(e) << e->text();
  EXPECT_EQ(readFile(dst + "/big"), std::string(300000, 'b'));
  EXPECT_EQ(fs::last_write_time(dst + "/big"), fs::last_write_time(src + "/big"));
  struct Want {
    const char* name;
    double max;
    const char* text;
  };
  for (const Want& w : {Want{"big", 300000, "300k\t"}, Want{"empty", 0.1, "\t"}, Want{"sub/small", 1, "001b\t"}}) {
    bool seen = false;
    bar(copies.rows.load(dst + "/" + w.name), false, [&](RowBar* b) {
      seen = true;
      EXPECT_DOUBLE_EQ(b->max(), w.max) << w.name;
      EXPECT_DOUBLE_EQ(b->value(), b->max()) << w.name;
      EXPECT_EQ(b->text().toStdString(), w.text) << w.name;
    });
    EXPECT_TRUE(seen) << w.name;
  }
}

// The copies belong to the App: joining its tasks waits for every copy started, a copy after that
// runs on threads started anew, and the App's end waits for that one too.
TEST(CopyWithRows, TheAppJoinsItsCopies) {
  TempDir tmp;
  writeFile(tmp.path() + "/a", "alpha");
  std::atomic<int> done{0};
  auto slowDone = [&](std::optional<Error> e) {
    EXPECT_FALSE(e);
    // Still busy when the App is asked to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++done;
  };
  {
    App app;
    CopyFileProgress(tmp.path() + "/a", tmp.path() + "/b", Row(), slowDone);
    app.joinTasks();
    EXPECT_EQ(done.load(), 1);
    CopyFileProgress(tmp.path() + "/a", tmp.path() + "/c", Row(), slowDone);
  }
  EXPECT_EQ(done.load(), 2);
  EXPECT_EQ(readFile(tmp.path() + "/b"), "alpha");
  EXPECT_EQ(readFile(tmp.path() + "/c"), "alpha");
}

TEST(CopyWithRows, ADestinationThatIsTheSourceIsRefusedUntouched) {
  TempDir tmp;
  writeFile(tmp.path() + "/orig", "keep me");
  fs::create_symlink(tmp.path() + "/orig", tmp.path() + "/link");
  std::optional<std::optional<Error>> result;
  CopyFileProgress(tmp.path() + "/orig", tmp.path() + "/link", Row(), [&](std::optional<Error> e) { result = e; });
  waitCopies();
  ASSERT_TRUE(result && *result);
  EXPECT_TRUE((*result)->contains("same file"));
  EXPECT_EQ(readFile(tmp.path() + "/orig"), "keep me");
}

// A toolkit writer that taps the row's cancel button once the copy has written stop bytes, and
// waits until the tap has been handled on the GUI thread.
class TappingWriter : public URIWriter {
 public:
  TappingWriter(std::unique_ptr<URIWriter> inner, Row row, size_t stop, bool* secondHidden)
      : inner_(std::move(inner)), row_(row), stop_(stop), secondHidden_(secondHidden) {}
  Result<size_t> Write(std::span<const char> data) override {
    size_t n = TRY(inner_->Write(data));
    written_ += n;
    if (written_ >= stop_ && !tapped_) {
      tapped_ = true;
      std::unique_lock lock(mu_);
      runOnMain([this] {
        *secondHidden_ = !row_->secondVisible();
        row_->tap(false);
        row_->tap(false);  // a second tap changes nothing
        std::lock_guard l(mu_);
        done_ = true;
        cv_.notify_all();
      });
      cv_.wait(lock, [&] { return done_; });
    }
    return n;
  }
  Result<> Close() override { return inner_->Close(); }
  QUrl URI() const override { return inner_->URI(); }

 private:
  std::unique_ptr<URIWriter> inner_;
  Row row_;
  size_t stop_, written_ = 0;
  bool* secondHidden_;
  bool tapped_ = false, done_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
};

TEST(CopyWithRows, CancelFromTheRowButtonStopsTheCopy) {
  TempDir tmp;
  const size_t size = 10'000'000, stop = 4'000'000;
  writeFile(tmp.path() + "/src", std::string(size, 'x'));
  std::unique_ptr<FileRow> row(newFileRow("src", true));  // a received-file row: two buttons
  int taps = 0;
  button(row.get(), false, 0, [&](RowButton* b) { b->setHandler([&] { ++taps; }); });
  row->setSizes(static_cast<double>(size));
  auto before = row->barValueMax();
  auto inner = fileWriter(fileURI(tmp.path() + "/dst"));
  ASSERT_TRUE(inner);
  bool secondHidden = false;
  auto writer = std::make_unique<TappingWriter>(std::move(*inner), row.get(), stop, &secondHidden);
  std::optional<Error> result;
  std::atomic<bool> finished{false};
  copyToUWCProgress(std::move(writer), tmp.path() + "/src", row.get(), [&](std::optional<Error> e) {
    result = e;
    finished = true;
  });
  ASSERT_TRUE(waitFor([&] { return finished.load(); }));
  test::drainEvents();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->text(), "write canceled");
  EXPECT_TRUE(secondHidden) << "the save button is hidden while the copy runs";
  auto held = fs::file_size(tmp.path() + "/dst");
  EXPECT_GE(held, stop);
  EXPECT_LT(held, stop + kCopyBlock);
  // The row is given back as it was: its own handler, the save button shown, and the bar of the
  // file it lists (whole), not of the part the cancelled copy wrote.
  EXPECT_TRUE(row->secondVisible());
  row->tap(false);
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(row->barValueMax(), before);
}

// The in-kernel copy and its way back to reading: an existing longer destination is cut to the
// source, a file whose size the kernel does not know (procfs) is still copied whole, and a copy
// refused before its first block writes nothing.
TEST(CopyWithRows, WholeFilesWhicheverWayTheBytesMove) {
  TempDir tmp;
  std::string big(5'000'000, 'b');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  writeFile(tmp.path() + "/big", big);
  writeFile(tmp.path() + "/big.copy", std::string(6'000'000, 'z'));
  struct Case {
    std::string source, destination;
    Ctx ctx;
    const char* error;
  };
  auto shutDown = Context::WithCancel(Context::Background());
  shutDown->Cancel();
  const Case cases[] = {
      {tmp.path() + "/big", tmp.path() + "/big.copy", nullptr, nullptr},
      {"/proc/self/mountinfo", tmp.path() + "/mountinfo", nullptr, nullptr},
      {tmp.path() + "/big", tmp.path() + "/refused", shutDown, "application shutdown"},
  };
  for (const auto& c : cases) {
    std::optional<std::optional<Error>> result;
    CopyFileProgress(c.source, c.destination, Row(), [&](std::optional<Error> e) { result = e; }, {c.ctx, {}});
    waitCopies();
    ASSERT_TRUE(result) << c.source;
    if (c.error) {
      ASSERT_TRUE(*result) << c.source;
      EXPECT_EQ((*result)->text(), c.error);
      EXPECT_EQ(fs::file_size(c.destination), 0u);
      continue;
    }
    EXPECT_FALSE(*result) << (*result)->text();
    std::string copied = readFile(c.destination);
    if (c.source == tmp.path() + "/big") {
      EXPECT_TRUE(copied == big) << copied.size();
    } else {
      EXPECT_FALSE(copied.empty());
      EXPECT_NE(copied.find(" / "), std::string::npos) << "the root's mount line";
    }
  }
}

TEST(CopyWithRows, NoDestinationOrNoSource) {
  TempDir tmp;
  std::optional<Error> e1, e2;
  copyToUWCProgress(nullptr, tmp.path() + "/x", Row(), [&](std::optional<Error> e) { e1 = e; });
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->text(), "destination is nil (dialog closed)");
  copyToUWCProgress(std::move(*fileWriter(fileURI(tmp.path() + "/out"))), tmp.path() + "/missing", Row(),
                    [&](std::optional<Error> e) { e2 = e; });
  ASSERT_TRUE(e2);
  EXPECT_TRUE(e2->text().starts_with("failed to open source file: ")) << e2->text();
  std::optional<Error> e3;
  CopyFileProgress(tmp.path() + "/missing", tmp.path() + "/out", Row(), [&](std::optional<Error> e) { e3 = e; });
  EXPECT_TRUE(e3);
}

}  // namespace
}  // namespace zorv::app
