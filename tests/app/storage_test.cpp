// Storage and URI helpers with their exact error texts, the file-name and time helpers, and the
// save dialog.
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include <QFileDialog>
#include <QLineEdit>
#include <QTest>

#include "app_test_util.hpp"
#include "widgets/dialogs.hpp"
#include "files/files.hpp"
#include "files/storage.hpp"

namespace zorv::app {
namespace {

using test::TempDir;
using test::waitFor;

// Runs the helpers against real files in a temporary folder and compares values and error texts,
// since callers may show or match those texts. The storage tests share a process-wide download
// folder, which their fixture sets and withdraws around each test. The dialog tests pass a
// callback to newFileSave and check how often it runs and what it receives: a writer, an error, or
// neither. With dialogs switched off the answer comes before the call returns; otherwise the tests
// must let events run until it arrives.
void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

TEST(SanitizeFileName, KeepsGraphicAndPrintableCharactersOnly) {
  // Valid characters that can't be printed are dropped, while bytes that aren't valid UTF-8 become
  // U+FFFD. So "tab\there" just loses its tab, but \xc0\xaf gives two replacement characters, one
  // for each byte. The literal with \xff is split because a hex escape takes every hex digit that
  // follows, and the b of "byte" is one.
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"tab\there", "tabhere"},
      {"line\nfeed", "linefeed"},
      {"no\u00a0break", "nobreak"},          // no-break space
      {"zero\u200dwidth", "zerowidth"},      // zero-width joiner
      {"rtl\u202eoverride", "rtloverride"},  // bidirectional override, a format character
      {"a:b?c", "a:b?c"},                    // kept: the caller decides about such names
      {"日本語 файл.txt", "日本語 файл.txt"},
      {"bad\xff" "byte", "bad\uFFFDbyte"},
      {"cut\xe6\x97", "cut\uFFFD\uFFFD"},     // a truncated sequence: one U+FFFD per byte
      {"\xc0\xaf", "\uFFFD\uFFFD"},           // an over-long form
      {"private\uE000use", "privateuse"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeFileName(in), want) << in;
}

TEST(FileModTime, TimeOrNowWithTheError) {
  TempDir dir;
  std::string f = dir.path() + "/f";
  writeFile(f, "x");
  // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
  // time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  auto got = fileModTime(f);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(std::chrono::system_clock::to_time_t(got.time), 1700000000);
  // A lower bound for the fallback: a zero or stale time returned along with the error would be
  // smaller.
  auto before = std::chrono::system_clock::now();
  auto missing = fileModTime(dir.path() + "/missing");
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(missing.err->contains("No such file"));
  EXPECT_GE(missing.time, before);
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { setDownloadDir(dir.path() + "/Downloads"); std::filesystem::create_directory(dir.path() + "/Downloads"); }
  // nullopt withdraws the override, whereas an empty string stands for a download folder that
  // can't be found.
  void TearDown() override { setDownloadDir(std::nullopt); }
  TempDir dir;
  QUrl other = QUrl("content://com.example/doc/1");
};

// The texts depend on the function as well as the URI: a foreign URI is "uri is not file" for
// getSize but "uri not readable" for Reader. Compare them literally when changing one.
TEST_F(StorageTest, AbsentAndForeignURIsGiveTheFixedTexts) {
  EXPECT_EQ(getSize(QUrl()).error().text(), "uri is nil");
  EXPECT_EQ(getSize(other).error().text(), "uri is not file");
  EXPECT_EQ(Reader(QUrl()).error().text(), "uri is nil");
  EXPECT_EQ(Reader(other).error().text(), "uri not readable");
  EXPECT_EQ(List(QUrl()).error().text(), "uri is nul");
  EXPECT_EQ(ModTime(QUrl()).err->text(), "uri is nil");
  EXPECT_EQ(ChildTreeNested(fileURI(dir.path()), "a/b").error().text(), "not supported");
  EXPECT_FALSE(IsDirectory(QUrl()));
  EXPECT_FALSE(IsDirectory(other));
  setModTime(QUrl(), std::chrono::system_clock::now());  // does nothing
  // This URL has a scheme but no path, so it isn't taken as absent; the error is the system's own.
  EXPECT_TRUE(Reader(QUrl("file:")).error().contains("Invalid argument"));
}

TEST_F(StorageTest, FileURIsAreAnsweredFromTheFileSystem) {
  std::string folder = dir.path() + "/folder";
  std::filesystem::create_directory(folder);
  writeFile(folder + "/b.txt", "hello");
  writeFile(folder + "/a.txt", "");
  std::filesystem::create_directory(folder + "/c");
  EXPECT_TRUE(IsDirectory(fileURI(folder)));
  EXPECT_FALSE(IsDirectory(fileURI(folder + "/b.txt")));
  EXPECT_FALSE(IsDirectory(fileURI(folder + "/missing")));
  EXPECT_EQ(*getSize(fileURI(folder + "/b.txt")), 5);
  EXPECT_TRUE(getSize(fileURI(folder + "/missing")).error().contains("No such file"));

  auto listed = List(fileURI(folder));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0], fileURI(folder + "/a.txt"));  // name order
  EXPECT_EQ((*listed)[2], fileURI(folder + "/c"));
  std::filesystem::create_directory(dir.path() + "/empty");
  // An empty folder is a success with no entries; a missing one is an error.
  EXPECT_TRUE(List(fileURI(dir.path() + "/empty"))->empty());
  EXPECT_TRUE(List(fileURI(dir.path() + "/missing")).error().contains("No such file"));

  // A whole number of seconds, so the value survives the trip through the file system and compares
  // equal.
  auto t = std::chrono::system_clock::from_time_t(1600000000);
  setModTime(fileURI(folder + "/b.txt"), t);
  EXPECT_EQ(ModTime(fileURI(folder + "/b.txt")).time, t);
  // The base name goes through the same clean-up as other names: the tab and the zero-width space
  // disappear.
  EXPECT_EQ(uriBase(fileURI(folder + "/na\tme\u200b.txt")), "name.txt");
}

TEST_F(StorageTest, ReaderReadsClosesOnceAndThenSaysFileIsNil) {
  writeFile(dir.path() + "/r.txt", "abc");
  auto r = Reader(fileURI(dir.path() + "/r.txt"));
  ASSERT_TRUE(r);
  auto& reader = **r;
  EXPECT_EQ(reader.URI(), fileURI(dir.path() + "/r.txt"));
  char buf[8];
  // An empty buffer reads 0 bytes from an open file without moving the position, so the next read
  // still gets all of "abc".
  EXPECT_EQ(*reader.Read(std::span<char>(buf, 0)), 0u);
  EXPECT_EQ(*reader.Read(buf), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  EXPECT_EQ(*reader.Read(buf), 0u);
  EXPECT_TRUE(reader.Close());
  EXPECT_TRUE(reader.Close());  // again: no error
  // The same empty read now fails, so the closed state is checked even when no bytes are asked
  // for.
  EXPECT_EQ(reader.Read(std::span<char>(buf, 0)).error().text(), "file is nil");
  EXPECT_TRUE(Reader(fileURI(dir.path() + "/missing")).error().contains("No such file"));
}

TEST_F(StorageTest, ChildDownloadMakesFoldersAndRefusesEscapes) {
  std::string downloads = dir.path() + "/Downloads";
  auto bare = ChildDownload("file.txt");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->uri, fileURI(downloads + "/file.txt"));
  bare->release();
  auto nested = ChildDownload("a/b/file.txt");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->uri, fileURI(downloads + "/a/b/file.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((downloads + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(*DownloadDir(), fileURI(downloads));

  // Names are judged by where they lead. "a/../../escape.txt" goes into a, back out and one level
  // further, above the download folder; "a/.." ends at the download folder itself and names no
  // file.
  for (const char* bad : {"/etc/passwd", "../escape.txt", "a/../../escape.txt", "a/..", ""}) {
    auto r = ChildDownload(bad);
    EXPECT_FALSE(r) << bad;
    if (!r) {
      EXPECT_TRUE(r.error().contains("invalid name")) << bad;
    }
  }
  // This is where the two escape.txt names would have landed, one level above Downloads.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/escape.txt"));

  // A plain file where a folder is needed makes creating the directory fail, whatever the user's
  // rights are.
  writeFile(downloads + "/blocker", "");
  auto blocked = ChildDownload("blocker/x.txt");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().contains("failed to create directory " + downloads + "/blocker: ")) << blocked.error().text();

  setDownloadDir("");
  EXPECT_EQ(ChildDownload("x").error().text(), "failed to get Downloads directory");
  EXPECT_EQ(DownloadDir().error().text(), "failed to get Downloads directory");
}

TEST(IsDAV, SchemesAndTheirHttpForms) {
  auto plain = isDAV("dav://h:8080/p?q=1");
  ASSERT_TRUE(plain);
  // The plain HTTP scheme comes first, then the two DAV spellings, whichever of them the address
  // used.
  EXPECT_EQ(plain->schemes, (std::array<std::string, 3>{"http", "dav", "webdav"}));
  // Only the scheme is replaced; port, path and query stay as given.
  EXPECT_EQ(plain->httpText, "http://h:8080/p?q=1");
  auto secure = isDAV("webdavs://h/");
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->schemes, (std::array<std::string, 3>{"https", "davs", "webdavs"}));
  EXPECT_EQ(secure->httpURL.scheme(), "https");
  EXPECT_FALSE(isDAV("https://h/"));
  EXPECT_FALSE(isDAV("dav://bad host/"));
}

class SaveDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window.resize(350, 700);
    window.show();
  }
  // Done here and not in the test, so a failed assertion can't leave dialogs switched off for
  // later tests.
  void TearDown() override { unsetenv("ZORV_NO_DIALOGS"); }
  QWidget window;
  TempDir dir;
};

TEST_F(SaveDialogTest, NoDialogsAnswersAtOnceWithTheError) {
  setenv("ZORV_NO_DIALOGS", "1", 1);
  int calls = 0;
  std::optional<Error> got;
  QFileDialog* d = newFileSave(
      [&](std::unique_ptr<QFile> w, std::optional<Error> err) {
        calls++;
        EXPECT_EQ(w, nullptr);
        got = err;
      },
      &window, "log.txt");
  EXPECT_EQ(d, nullptr);
  // No events have been processed yet, so the callback must have run inside newFileSave.
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text(), "file picker not supported");
  EXPECT_EQ(window.size(), QSize(350, 700));
}

TEST_F(SaveDialogTest, AcceptGivesAWriterAndTheWindowKeepsItsSize) {
  int calls = 0;
  // Takes the file over from the callback; left there, it would be closed and destroyed when the
  // callback returned.
  std::unique_ptr<QFile> writer;
  QFileDialog* d = newFileSave(
      [&](std::unique_ptr<QFile> w, std::optional<Error> err) {
        calls++;
        EXPECT_FALSE(err);
        writer = std::move(w);
      },
      &window, "zorv-log.txt");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(window.size(), QSize(350, 700));  // the dialog is a window of its own
  d->setDirectory(QString::fromStdString(dir.path()));
  // This is the object name of the name field in Qt's own dialog, so the test needs the non-native
  // one.
  auto* name = d->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), "zorv-log.txt");
  d->selectFile(QString::fromStdString(dir.path() + "/zorv-log.txt"));
  // accept() is protected in QFileDialog, so it is invoked by name through the meta-object system.
  QMetaObject::invokeMethod(d, "accept");
  ASSERT_TRUE(waitFor([&] { return calls == 1; }));
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->fileName().toStdString(), dir.path() + "/zorv-log.txt");
  EXPECT_TRUE(writer->isWritable());
  writer->write("log\n");
  // Closing flushes the buffered text; the size check below expects the 4 bytes of "log\n".
  writer->close();
  EXPECT_EQ(window.size(), QSize(350, 700));
  EXPECT_EQ(std::filesystem::file_size(dir.path() + "/zorv-log.txt"), 4u);
}

// A cancelled dialog still calls back once. The missing error is what tells it from the case where
// no picker is available.
TEST_F(SaveDialogTest, CancelGivesNeitherWriterNorError) {
  int calls = 0;
  QFileDialog* d = newFileSave(
      [&](std::unique_ptr<QFile> w, std::optional<Error> err) {
        calls++;
        EXPECT_EQ(w, nullptr);
        EXPECT_FALSE(err);
      },
      &window, "x.txt");
  ASSERT_NE(d, nullptr);
  d->reject();
  ASSERT_TRUE(waitFor([&] { return calls == 1; }));
  EXPECT_EQ(window.size(), QSize(350, 700));
}

}  // namespace
}  // namespace zorv::app
