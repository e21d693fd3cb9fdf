// References in the staging folder: links and pseudo-link files made and read, text items, the
// listings of the send queue and their orders, link cycles, and the path tests.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "app_test_util.hpp"
#include "staging_test_util.hpp"
#include "files/symlink.hpp"

namespace zorv::app {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;
using test::writeMarked;

// Makes references with Symlink, reads them with Readlink and compares what the two listings
// report. lsr walks the staging folder and returns two lists in step, the path an entry stands for
// and its name in the queue; lsr2 expands a single reference into files. The fixture keeps the
// targets in `items`, beside `send`, so a path in a result shows whether a link was resolved. The
// folder must really be called "send", because pseudo-links are recognised only there.
// PseudoLinkTest reruns this ground with symbolic links turned off.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    send = tmp.path() + "/send";
    fs::create_directories(send);
    items = tmp.path() + "/items";
    fs::create_directories(items);
  }
  TempDir tmp;
  std::string send, items;
};

TEST_F(StagingTest, SymlinkStoresTheTargetAsGivenAndReadlinkReturnsIt) {
  writeFile(items + "/a.txt", "A");
  std::string link = tmp.path() + "/fresh/send/a.txt";  // parents made on the way
  ASSERT_TRUE(Symlink(items + "/a.txt", link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link).string(), items + "/a.txt");
  // Folders created on the way are for the owner only, mode 0700.
  EXPECT_EQ(fs::status(tmp.path() + "/fresh").permissions() & fs::perms::all, fs::perms::owner_all);
  auto t = Readlink(link);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, items + "/a.txt");
  // A symbolic link's target is not checked.
  fs::remove(items + "/a.txt");
  EXPECT_TRUE(Readlink(link));
  // An existing folder isn't a reference, hence "invalid"; the missing path below only has to
  // fail.
  EXPECT_TRUE(Readlink(send).error().is(kErrInvalid));
  EXPECT_FALSE(Readlink(send + "/missing"));
}

TEST_F(StagingTest, SymlinkRefusals) {
  writeFile(items + "/zorv-stdin-123", "in");
  auto r = Symlink(items + "/zorv-stdin-123", send + "/zorv-stdin-123");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "stdin");
  // Shorter than the prefix plus one byte: an ordinary name.
  writeFile(items + "/zorv-stdin", "x");
  EXPECT_TRUE(Symlink(items + "/zorv-stdin", send + "/zorv-stdin"));

  // This is a process-wide flag. It is reset before the checks because a failing ASSERT leaves the
  // test at once.
  forwardMode() = true;
  r = Symlink(items + "/zorv-stdin", send + "/other");
  forwardMode() = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "swap");

  setenv("ZORV_AS_MOBILE", "1", 1);
  r = Symlink(items + "/zorv-stdin", send + "/other");
  unsetenv("ZORV_AS_MOBILE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "isMobile");
  // symlink_status looks at the entry itself, so even a dangling link left by a refused call would
  // be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(send + "/other")));
}

class PseudoLinkTest : public StagingTest {
 protected:
  void SetUp() override {
    // Must come first: the probe below writes into the folder that the base class creates.
    StagingTest::SetUp();
    if (!test::marksSupported(send)) GTEST_SKIP() << "the file system keeps no user attributes";
  }
  // Lives as long as the fixture, so each Symlink call in these tests writes a pseudo-link file,
  // and the former platform returns afterwards.
  test::NoSymlinks noSymlinks;
};

TEST_F(PseudoLinkTest, WrittenWithThePrefixAndReadBack) {
  writeFile(items + "/doc.pdf", "pdf");
  std::string link = send + "/doc.pdf";
  ASSERT_TRUE(Symlink(items + "/doc.pdf", link));
  EXPECT_FALSE(fs::is_symlink(link));
  // The three bytes are the UTF-8 form of the arrow U+2192; the target follows with no separator
  // and no line end.
  EXPECT_EQ(readFile(link), "\xE2\x86\x92" + items + "/doc.pdf");
  // Mode 0644.
  EXPECT_EQ(fs::status(link).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  auto t = Readlink(link);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ(*t, items + "/doc.pdf");
  // A real folder counts as well as a reference to one; a reference to a file does not.
  EXPECT_TRUE(isLinkDir(send) && !isLinkDir(link));

  // Folders are references too.
  fs::create_directories(items + "/dir");
  ASSERT_TRUE(Symlink(items + "/dir", send + "/dir"));
  EXPECT_TRUE(isLinkDir(send + "/dir"));
  // send holds no real folder here, so the answer comes from the reference "dir".
  EXPECT_TRUE(hasFolder(send));

  // The target goes away: the not-exist error.
  fs::remove(items + "/doc.pdf");
  // A different error from "invalid", so callers can tell a dead reference from a file that never
  // was one.
  EXPECT_TRUE(Readlink(link).error().is(kErrNotExist));
}

TEST_F(PseudoLinkTest, WhatIsAndIsNotAPseudoLink) {
  writeFile(items + "/t", "t");
  std::string prefix = "\xE2\x86\x92";
  std::string target = items + "/t";
  // Fills up with blanks to an exact size. The arrow takes 3 bytes, so 4199 needs 4196 minus the
  // target's length; a total smaller than both together would wrap around.
  auto padded = [&](size_t total) { return prefix + target + std::string(total - prefix.size() - target.size(), ' '); };
  struct Case {
    const char* what;
    std::string folder, content;
    bool link;
  };
  // The content must stay under 4200 bytes, so 4199 passes and 4200 fails though both trim to the
  // same target. The parent folder's name is compared with case, so "Send" is refused.
  const Case cases[] = {
      {"plain", "send", prefix + target, true},
      {"4199 bytes", "send", padded(4199), true},
      {"4200 bytes", "send", padded(4200), false},
      {"white space trimmed", "send", prefix + "  " + target + "\n", true},
      {"prefix alone", "send", prefix, false},
      {"prefix and blanks", "send", prefix + " \n\t", false},
      {"wrong prefix", "send", "->" + target, false},
      {"two prefix bytes", "send", prefix.substr(0, 2), false},
      {"folder Send", "Send", prefix + target, false},
      {"receive folder", "recv", prefix + target, false},
  };
  for (const auto& c : cases) {
    std::string path = tmp.path() + "/" + c.folder + "/entry";
    // Each case gets a valid mark, so a refusal comes from the content or the folder, not from a
    // missing mark.
    ASSERT_TRUE(writeMarked(path, c.content));
    auto t = Readlink(path);
    EXPECT_EQ(t.has_value(), c.link) << c.what;
    if (t) {
      EXPECT_EQ(*t, target) << c.what;
    } else {
      EXPECT_TRUE(t.error().is(kErrInvalid)) << c.what << ": " << t.error().text();
    }
    // The same path is used again by the next case in that folder, which should start with a new
    // file.
    fs::remove(path);
  }
}

TEST_F(PseudoLinkTest, AFileFromOutsideIsNeverFollowed) {
  writeFile(items + "/secret", "secret");
  std::string content = "\xE2\x86\x92" + items + "/secret";
  // An upload or a received file: right format, but this program did not write it.
  writeFile(send + "/upload", content);
  EXPECT_TRUE(Readlink(send + "/upload").error().is(kErrInvalid));
  // A reference of ours overwritten in place keeps its old mark, which no longer fits.
  writeFile(items + "/mine", "mine");
  ASSERT_TRUE(Symlink(items + "/mine", send + "/mine"));
  {
    // Opening with `in` keeps the existing file instead of emptying it, so its attributes stay.
    // The new text is two bytes longer than the old one and covers it completely.
    std::ofstream out(send + "/mine", std::ios::binary | std::ios::in);
    out.seekp(0);
    out << content;
  }
  EXPECT_TRUE(Readlink(send + "/mine").error().is(kErrInvalid));
  auto listing = lsr(send);
  // Both are listed by their own paths; the path of "secret" must not appear.
  EXPECT_EQ(listing.paths, (std::vector<std::string>{send + "/mine", send + "/upload"}));
  // Nothing to expand, because the file isn't a reference.
  EXPECT_TRUE(lsr2(send + "/upload").empty());
}

TEST_F(PseudoLinkTest, AVanishedTargetListsAsAnOrdinaryFile) {
  writeFile(items + "/gone", "g");
  ASSERT_TRUE(Symlink(items + "/gone", send + "/gone"));
  fs::remove(items + "/gone");
  auto l = lsr(send);
  // The path falls back to the pseudo-link file itself, unlike a dangling symbolic link, which is
  // listed by its missing target.
  EXPECT_EQ(l.paths, std::vector<std::string>{send + "/gone"});
  EXPECT_EQ(l.names, std::vector<std::string>{"gone"});
}

TEST_F(StagingTest, LsrOrdersFoldersBreadthFirst) {
  writeFile(send + "/a/b/c", "c");
  writeFile(send + "/a/d", "d");
  writeFile(send + "/z", "z");
  auto l = lsr(send);
  // A folder directly in send gets an entry of its own, a deeper one such as a/b does not. Within
  // a, the file d comes before b/c because b is only queued when it is met and walked later.
  EXPECT_EQ(l.paths, (std::vector<std::string>{send + "/a", send + "/a/d", send + "/a/b/c", send + "/z"}));
  EXPECT_EQ(l.names, (std::vector<std::string>{"a", "a/d", "a/b/c", "z"}));
  EXPECT_TRUE(lsr("").paths.empty());
  EXPECT_TRUE(lsr(send + "/missing").paths.empty());
}

TEST_F(StagingTest, LsrKeysLinksByWhatTheyReach) {
  writeFile(items + "/file.txt", "f");
  writeFile(items + "/dir/x", "x");
  writeFile(items + "/dir/sub/y", "y");
  fs::create_symlink(items + "/file.txt", send + "/file.txt");
  fs::create_symlink(items + "/dir", send + "/d1");
  fs::create_symlink(items + "/dir", send + "/d2");
  fs::create_symlink(items + "/missing", send + "/m");
  auto l = lsr(send);
  // d1 and d2 reach the same folder, so its files are listed once, under d1, and d2 appears alone.
  // Entries that lead to files carry the target's path, even for the missing one, while linked
  // folders keep the link's path.
  EXPECT_EQ(l.paths, (std::vector<std::string>{send + "/d1", items + "/dir/x", items + "/dir/sub/y", send + "/d2",
                                              items + "/file.txt", items + "/missing"}));
  EXPECT_EQ(l.names, (std::vector<std::string>{"d1", "d1/x", "d1/sub/y", "d2", "file.txt", "m"}));
}

TEST_F(StagingTest, ALinkToAFolderOfTheStagingFolderListsItsFilesOnce) {
  writeFile(send + "/folder/f", "f");
  fs::create_symlink(send + "/folder", send + "/alias");
  fs::create_symlink("folder", send + "/relative");  // relative targets are taken from the link's folder
  auto l = lsr(send);
  // "alias" sorts before "folder" but doesn't claim its files: f stays with the real folder, and
  // both links appear without contents.
  EXPECT_EQ(l.paths, (std::vector<std::string>{send + "/alias", send + "/folder", send + "/folder/f", send + "/relative"}));
  EXPECT_EQ(l.names, (std::vector<std::string>{"alias", "folder", "folder/f", "relative"}));
}

TEST_F(StagingTest, LinkCyclesEnd) {
  writeFile(items + "/loop/file", "f");
  fs::create_symlink(items + "/loop", items + "/loop/again");
  // The target is relative to the folder holding the link, so ".." is `items`, whose only entry is
  // loop.
  fs::create_symlink("..", items + "/loop/up");
  fs::create_symlink(items + "/loop", send + "/loop");
  auto l = lsr(send);
  // Inside a walked folder links are listed by their own paths, never followed.
  EXPECT_EQ(l.paths, (std::vector<std::string>{send + "/loop", items + "/loop/again", items + "/loop/file", items + "/loop/up"}));
  // The link back to the folder and the one to its parent end in folders already walked.
  EXPECT_EQ(lsr2(send + "/loop"), std::vector<std::string>{items + "/loop/file"});
}

TEST_F(StagingTest, Lsr2FollowsLinks) {
  writeFile(items + "/dir/a", "a");
  writeFile(items + "/dir/sub/b", "b");
  writeFile(items + "/other/c", "c");
  writeFile(items + "/file", "f");
  fs::create_symlink(items + "/other", items + "/dir/other");
  fs::create_symlink(items + "/file", items + "/dir/filelink");
  fs::create_symlink(items + "/dir", send + "/dir");
  fs::create_symlink(items + "/file", send + "/file");
  // Breadth first: the linked folder "other" was queued before "sub".
  EXPECT_EQ(lsr2(send + "/dir"), (std::vector<std::string>{items + "/dir/a", items + "/dir/filelink", items + "/other/c",
                                                         items + "/dir/sub/b"}));
  // A link to a file yields the link's own path, not the target's.
  EXPECT_EQ(lsr2(send + "/file"), std::vector<std::string>{send + "/file"});
  // A plain file isn't a reference, so the result is empty even though the file exists.
  EXPECT_TRUE(lsr2(items + "/file").empty());
  EXPECT_TRUE(lsr2("").empty());
}

TEST(TextItem, NamedByTheDigest) {
  // The name is the first 8 bytes of the SHA-256 digest as 16 hex digits, plus ".txt": 20
  // characters for any text, the empty one included.
  EXPECT_EQ(hashToFilename("abc"), "ba7816bf8f01cfea.txt");
  EXPECT_EQ(hashToFilename("").size(), 20u);
  struct Case {
    std::string path, content;
    bool ok;
  };
  // With empty content only the form of the name is tested: 16 hex digits in either case and the
  // .txt extension. With content the digest must fit too, so "abc" passes and "abd" fails. The
  // other refusals have 15 digits, 17 digits, a "g", a wrong extension and none.
  const Case cases[] = {
      {"/s/ba7816bf8f01cfea.txt", "", true},
      {"/s/BA7816BF8F01CFEA.TXT", "", true},
      {"/s/ba7816bf8f01cfea.txt", "abc", true},
      {"/s/ba7816bf8f01cfea.txt", "abd", false},
      {"/s/ba7816bf8f01cfe.txt", "", false},
      {"/s/ba7816bf8f01cfeaa.txt", "", false},
      {"/s/ba7816bf8f01cfeg.txt", "", false},
      {"/s/ba7816bf8f01cfea.md", "", false},
      {"ba7816bf8f01cfea", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validHash(c.path, c.content), c.ok) << c.path << " " << c.content;
}

TEST(PathTests, IsCached) {
  struct Case {
    const char* dir;
    const char* path;
    bool in;
  };
  // Paths are cleaned and then compared by whole components. "/a/../b" is really /b and lies
  // outside /a, and "/ab" merely starts with the same letters. A relative or empty folder contains
  // nothing.
  const Case cases[] = {
      {"/a", "/a", true},       {"/a", "/a/b", true},      {"/a/", "/a/b//c", true}, {"/a", "/ab", false},
      {"/a/b", "/a", false},    {"a", "a/b", false},       {"", "/a", false},        {"/a", "", false},
      {"/a", "/a/../b", false}, {"/a", "/a/./b", true},    {"/", "/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isCached(c.dir, c.path), c.in) << c.dir << " " << c.path;
}

TEST(PathTests, StagingSelectorNeverLeavesItsFolder) {
  auto sel = stagingUnder("/s/send");
  EXPECT_EQ(sel(""), "/s/send");
  EXPECT_EQ(sel("a.txt"), "/s/send/a.txt");
  // The part is cleaned as if it began at the root, where ".." has nowhere to go, and only then
  // appended.
  EXPECT_EQ(sel("../recv/x"), "/s/send/recv/x");
  EXPECT_EQ(sel(".."), "/s/send");
  // A relative path keeps a ".." that climbs above its start; a rooted one drops it, as the next
  // line shows. The selector relies on that difference.
  EXPECT_EQ(cleanPath("a/../../b"), "../b");
  EXPECT_EQ(cleanPath("/../b//c/."), "/b/c");
}

TEST_F(StagingTest, LinkByTargetFindsTheTopLevelLink) {
  writeFile(items + "/dir/sub/f", "f");
  writeFile(items + "/file", "f");
  // An ordinary file among the links, which the search has to pass over.
  writeFile(send + "/copy", "c");
  fs::create_symlink(items + "/dir", send + "/dir");
  fs::create_symlink(items + "/file", send + "/file");
  auto sel = stagingUnder(send);
  // The target lies two levels inside the linked folder; the answer is the link in send that leads
  // there.
  EXPECT_EQ(linkByTarget(items + "/dir/sub/f", sel).value_or(""), send + "/dir");
  EXPECT_EQ(linkByTarget(items + "/file", sel).value_or(""), send + "/file");
  // "/dirx" shares its beginning with the target "/dir" but is another entry, so no link matches.
  EXPECT_EQ(linkByTarget(items + "/dirx", sel).error().text(), kErrNotFoundLink);
}

}  // namespace
}  // namespace zorv::app
