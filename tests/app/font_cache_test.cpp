// The unpacked font cache: what a later start may trust, and what it must unpack again.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <QThreadPool>

#include "app_test_util.hpp"
#include "look/embedded_fonts.hpp"
#include "look/font_cache.hpp"
#include "look/fonts.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;

// Stores, damages and looks up one font in a real cache folder under a temporary directory, with
// the unpacked bytes of the embedded font as the reference. The fixture points the process-wide
// folder setting there before each test, and the tests then compare what findInFontCache returns
// with what is left on disk. The CJK test goes one level up, through the default font loading, so
// its result also depends on which fonts this process has already registered.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type bits, which lets the result be compared with plain values such as 0600.
unsigned modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class FontCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing creates root or fonts here, so the first store() has to make both levels unless the
    // test did so itself.
    dir = tmp.path() + "/root/fonts";
    setFontCacheDir(dir);
    f = embeddedFontFile("NotoSans-Regular.ttf.xz");
    ASSERT_NE(f, nullptr);
    auto d = unpackFontEntry("NotoSans-Regular.ttf.xz");
    ASSERT_TRUE(d.has_value());
    bytes = std::string(d->constData(), static_cast<size_t>(d->size()));
  }
  // GoogleTest calls this even after a fatal failure in SetUp, so the folder setting never
  // outlasts its test.
  void TearDown() override { setFontCacheDir(""); }

  bool store() { return storeInFontCache(*f, QByteArray::fromStdString(bytes)); }
  // Rebuilds the cache's naming rule by hand: digest, dash, entry name without .xz. A change to
  // that rule in the cache has to be repeated here.
  std::string path() const { return dir + "/" + std::string(f->digest) + "-NotoSans-Regular.ttf"; }
  // A miss becomes "(none)", so a failed comparison prints a readable difference and an empty
  // optional is never dereferenced.
  static std::string text(const std::optional<QByteArray>& b) { return b ? b->toStdString() : "(none)"; }

  test::TempDir tmp;
  std::string dir;
  const EmbeddedFile* f = nullptr;
  std::string bytes;
};

TEST_F(FontCacheTest, StoredPrivatelyUnderItsDigestAndFoundAgain) {
  EXPECT_FALSE(findInFontCache(*f)) << "nothing cached yet";
  ASSERT_TRUE(store());
  EXPECT_EQ(readFile(path()), bytes);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(path()), 0600u);
  auto found = findInFontCache(*f);
  EXPECT_EQ(text(found), bytes);
  // Only the file itself is left: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // The bytes found stay readable when the file goes (Qt reads a font when it first draws it).
  fs::remove_all(dir);
  EXPECT_EQ(text(found), bytes);
}

TEST_F(FontCacheTest, DamagedOrForeignCopiesAreNotUsed) {
  const std::string elsewhere = tmp.path() + "/elsewhere.ttf";
  writeFile(elsewhere, bytes);  // intact bytes, but behind a link
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"truncated", [&](const std::string& p) { fs::resize_file(p, bytes.size() / 2); }},
      {"one byte changed",
       [&](const std::string& p) {
         std::string b = bytes;
         // Flips a single bit and keeps the length, so a size check alone would accept this copy;
         // only looking at the content can reject it.
         b[b.size() / 3] ^= 0x20;
         writeFile(p, b);
       }},
      {"empty", [&](const std::string& p) { fs::resize_file(p, 0); }},
      {"a link to a good copy",
       [&](const std::string& p) {
         // create_symlink fails when the name is taken, so the good copy has to go first.
         fs::remove(p);
         fs::create_symlink(elsewhere, p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Stores afresh in each round, because the lookup in the round before removed the file.
    ASSERT_TRUE(store());
    c.damage(path());
    EXPECT_FALSE(findInFontCache(*f));
    // symlink_status looks at the name itself, so a leftover link would count as present even if
    // its target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path()))) << "the bad copy is removed";
    EXPECT_EQ(readFile(elsewhere), bytes) << "a link's target is left alone";
  }
}

TEST_F(FontCacheTest, EarlierBuildsAndDeadWritersAreCleanedUp) {
  ASSERT_TRUE(fs::create_directories(dir));
  const std::string old = dir + "/" + std::string(32, 'a') + "-NotoSans-Regular.ttf";
  // Same made-up digest as the file above, different font name: cleanup has to compare the name
  // behind the digest, not just spot a foreign digest.
  const std::string otherFont = dir + "/" + std::string(32, 'a') + "-NotoSans-Bold.ttf";
  const std::string deadTemp = dir + "/.NotoSans-Regular.ttf.Ab12Cd";
  const std::string freshTemp = dir + "/.NotoSans-Regular.ttf.Ef34Gh";
  for (const auto& p : {old, otherFont, deadTemp, freshTemp}) writeFile(p, "x");
  // Has to follow the writes, which set the time to now. Age is what separates the two temporary
  // files: an hour old goes, just written stays.
  fs::last_write_time(deadTemp, fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(store());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(deadTemp));
  EXPECT_TRUE(fs::exists(otherFont)) << "another font's file stays";
  EXPECT_TRUE(fs::exists(freshTemp)) << "another instance may still be writing it";
}

TEST_F(FontCacheTest, UnusableFolderOrWrongBytesStoreNothing) {
  ASSERT_TRUE(fs::create_directories(fs::path(dir).parent_path()));
  // A plain file in the folder's place makes the store fail whatever rights the test runs with.
  writeFile(dir, "a file where the folder belongs");
  EXPECT_FALSE(store());
  // With the obstacle gone, the digest mismatch is the one reason left for the next store to fail.
  fs::remove(dir);
  EXPECT_FALSE(storeInFontCache(*f, QByteArray("not the font"))) << "bytes that do not match the digest";
  EXPECT_FALSE(fs::exists(path()));
  // An existing folder that others could enter is made private.
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  ASSERT_TRUE(store());
  EXPECT_EQ(modeOf(dir), 0700u);
}

// With the cache in place, an English start leaves the CJK collection for later; the later load
// registers it (from a cache file it writes) and reports once it is in.
TEST_F(FontCacheTest, CJKCollectionLoadsLaterForOtherLanguages) {
  // Registered fonts belong to the process, so the "not loaded yet" check below can't hold once
  // another test has loaded the collection.
  if (fontEntryLoaded("NotoSansCJK-Regular.ttf.xz")) GTEST_SKIP() << "an earlier test of this process loaded it";
  QStringList chain = defaultFontFamilies("en-US");
  EXPECT_FALSE(fontEntryLoaded("NotoSansCJK-Regular.ttf.xz"));
  EXPECT_TRUE(fontEntryLoaded("NotoSans-Regular.ttf.xz"));
  int calls = 0;
  loadDefaultFontsLater([&] { ++calls; });
  ASSERT_TRUE(test::waitFor([&] { return calls > 0; }, std::chrono::minutes(2)));
  EXPECT_TRUE(fontEntryLoaded("NotoSansCJK-Regular.ttf.xz"));
  EXPECT_EQ(defaultFontFamilies("en-US"), chain) << "the chain named the collection's faces before";
  const EmbeddedFile* cjk = embeddedFontFile("NotoSansCJK-Regular.ttf.xz");
  ASSERT_NE(cjk, nullptr);
  EXPECT_TRUE(findInFontCache(*cjk));
  // Everything is in: a second call has nothing to do and reports nothing.
  loadDefaultFontsLater([&] { ++calls; });
  test::drainEvents();
  // Pool work may post events when it ends, so events are drained again after the wait; only then
  // does a count of 1 show that the second call stayed silent.
  QThreadPool::globalInstance()->waitForDone();
  test::drainEvents();
  EXPECT_EQ(calls, 1);
}

TEST(FontLanguages, CJKLanguages) {
  for (const char* tag : {"ja-JP", "zh-CN", "zh-TW", "ko-KR", "ja"}) EXPECT_TRUE(languageNeedsCJK(tag)) << tag;
  // "jam" starts with the letters of "ja" but is another language, so the whole language part must
  // match, not a two-letter prefix.
  for (const char* tag : {"en-US", "ru-RU", "tr-TR", "", "jam"}) EXPECT_FALSE(languageNeedsCJK(tag)) << tag;
}

}  // namespace
}  // namespace zorv::app
