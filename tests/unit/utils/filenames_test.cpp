/*
 * Runs tables of file names through the cleaning, quoting, validating, resolving and matching
 * functions and compares the exact result or error. The text-only tables need no disk, while the
 * tests of received paths build real folders and symbolic links in temporary directories, because
 * their answers depend on what a path component really is. Expected errors are part of the
 * contract here: many cases fix which check speaks first as well as the refusal itself.
 */
#include "utils/filenames.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "files_fixture.hpp"

namespace zorv::utils {
namespace {

using testfiles::TempDir;

// Visible text passes unchanged, both kinds of slash included, so this step alone does not make a
// name a single component. A byte that is not valid UTF-8 is replaced by U+FFFD rather than
// dropped.
TEST(FileNames, SanitizeDropsInvisibleCharacters) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"a\tb", "ab"},
      {"a\u200Bb", "ab"},  // zero-width space
      {"a\u00A0b", "ab"},  // no-break space
      {"line\nbreak\r", "linebreak"},
      {"dir/sub\\x", "dir/sub\\x"},
      {"caf\u00E9 \u6587\u4EF6", "caf\u00E9 \u6587\u4EF6"},
      {"bad\xFFutf8", "bad\uFFFDutf8"},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeFileName(c.in), c.want) << c.in;
}

TEST(FileNames, QuoteEscapesUnprintable) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a \"b\"\\c", R"("a \"b\"\\c")"},
      {"\a\b\f\n\r\t\v\x01\x7f", R"("\a\b\f\n\r\t\v\x01\x7f")"},
      {"caf\u00E9\u200B\u00A0\U000E0001", "\"caf\u00E9\\u200b\\u00a0\\U000e0001\""},
      {"bad\xFF \uFFFD", "\"bad\\xff \uFFFD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// A character error gives the offending bytes in hex, the code point in decimal and the whole name
// in hex: "a\tb" yields 09, U+9 and 610962. Windows forms such as drive letters and device names
// are refused on every platform. Two dots count only as a whole component, so "a..b/..." passes
// while "a\..\..\x" does not, the backslash being a separator too. The name with a NUL needs its
// explicit length, or it would end after "a".
TEST(FileNames, ValidFileNameTable) {
  struct Case {
    std::string name;
    std::string err;  // empty: accepted
  } cases[] = {
      {"a.txt", ""},
      {"dir/sub/file.txt", ""},
      {"./a.jpg", ""},
      {"photos/empty/", ""},
      {"with space.txt", ""},
      {"a..b/...", ""},
      {"\u00FCn\u00EF/\u6587\u4EF6.txt", ""},
      {"a\tb", "non-graphical unicode: 09 U+9 in '610962'"},
      {"a\u200Bb", "non-graphical unicode: e2808b U+8203 in '61e2808b62'"},
      {"a\u00A0b", "non-printable unicode: c2a0 U+160 in '61c2a062'"},
      {std::string("a\0b", 3), "non-graphical unicode: 00 U+0 in '610062'"},
      {"/etc/passwd", "filename cannot be an absolute path: '/etc/passwd'"},
      {"C:\\Windows\\x", "filename cannot be an absolute path: 'C:\\Windows\\x'"},
      {"C:/x", "filename cannot be an absolute path: 'C:/x'"},
      {"", "filename must be a local path: ''"},
      {"\\x", "filename must be a local path: '\\x'"},
      {"C:x", "filename must be a local path: 'C:x'"},
      {"a:b", "filename must be a local path: 'a:b'"},
      {"NUL", "filename must be a local path: 'NUL'"},
      {"dir/nul.txt", "filename must be a local path: 'dir/nul.txt'"},
      {"Com1/x", "filename must be a local path: 'Com1/x'"},
      {"lpt9.log", "filename must be a local path: 'lpt9.log'"},
      {"..", "filename must be a local path: '..'"},
      {"../x", "filename must be a local path: '../x'"},
      {"a/../../x", "filename must be a local path: 'a/../../x'"},
      {"a\\..\\..\\x", "filename must be a local path: 'a\\..\\..\\x'"},
  };
  for (const auto& c : cases) {
    auto r = ValidFileName(c.name);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.err);
    }
  }
}

// The folder stays empty, so "a/./c/../b.txt" has to be resolved by its text alone. Dots that
// remain inside are accepted here, unlike in ResolveReceivedPath, which refuses "a/../b".
TEST(FileNames, ResolveUnzipPathStaysInside) {
  TempDir tmp;
  struct Case {
    std::string name, want;  // want "" = refused
  } cases[] = {
      {"a/b.txt", tmp / "a/b.txt"},
      {"a/./c/../b.txt", tmp / "a/b.txt"},
      {"../x", ""},
      {"a/../../x", ""},
      {"/etc/passwd", ""},
      {"C:\\x", ""},
  };
  for (const auto& c : cases) {
    auto r = resolveUnzipPath(tmp.path, c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), "path escapes destination");
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->string(), c.want);
    }
  }
}

// A check of every name before anything is written skips what lies below a missing folder, and
// still catches a link out of the destination, whether it comes first or after missing folders.
TEST(FileNames, ResolverBeforeWritingStillCatchesLinks) {
  TempDir tmp;
  TempDir outside;
  std::string dest = tmp / "dest";
  std::filesystem::create_directories(dest + "/here");
  std::filesystem::create_directory_symlink(outside.path, dest + "/out");
  std::filesystem::create_directory_symlink(outside.path, dest + "/here/out");
  // Both modes must give the same answers, since skipping lookups may save work but must not
  // change a verdict.
  for (bool nothingWritten : {false, true}) {
    // One resolver takes the whole list in order, so what it learns from the missing "gone" folder
    // must not hide the links asked about afterwards. "gone/out/e" is fine because that "out" is
    // not the link, and "out/gone/z" is refused because the link comes before the missing part.
    utils::ReceivedPathResolver r(dest, nothingWritten);
    for (const char* ok : {"gone/a", "gone/b/c", "gone/b/d", "here/x", "gone/out/e"}) {
      EXPECT_TRUE(r.Resolve(ok)) << ok << " " << nothingWritten;
    }
    for (const char* bad : {"out/x", "here/out/y", "out/gone/z"}) {
      EXPECT_FALSE(r.Resolve(bad)) << bad << " " << nothingWritten;
    }
  }
}

// The check every received name passes, with real links in the receive folder.
TEST(FileNames, ResolveReceivedPathTable) {
  TempDir tmp;
  std::string dest = tmp / "recv";
  testfiles::WriteFile(tmp / "outside/secret", "s");
  // This also creates the receive folder itself, which has to exist before links can be placed in
  // it.
  testfiles::WriteFile(dest + "/sub/keep", "k");
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (dest + "/out").c_str()), 0);
  // The relative target is read from the link's own folder, so this link leads to dest/sub and
  // stays inside.
  ASSERT_EQ(::symlink("sub", (dest + "/in").c_str()), 0);
  // A check that follows links would report this one as missing, and writing to it could then
  // create a file elsewhere; the link itself has to be noticed.
  ASSERT_EQ(::symlink("/nonexistent/zorv", (dest + "/dangle").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "outside/secret").c_str(), (dest + "/file-out").c_str()), 0);

  // The order of checks shows in the errors: "../escape" already fails as non-local, while
  // "a/../b" stays local and is stopped by the stricter ban on "..". The reserved names are
  // compared without regard to case and in subfolders too.
  struct Case {
    std::string name;
    std::string err;  // substring; empty: accepted
  } cases[] = {
      {"new/file.txt", ""},
      {"./top.txt", ""},
      {"in/through-inside-link.txt", ""},
      {"sub/keep", ""},
      {"a/../b", "must not contain '..'"},
      {"../escape", "must be a local path"},
      {"/abs", "cannot be an absolute path"},
      {"nul", "must be a local path"},
      {"x:y", "must be a local path"},
      {".ssh/authorized_keys", "'.ssh'"},
      {"home/.SSH", "'.ssh'"},
      {"zorv-marked-files.txt", "reserved"},
      {"sub/Zorv-Marked-Files.TXT", "reserved"},
      {"out/evil.txt", "symbolic link"},
      {"out", "symbolic link"},
      {"dangle", "symbolic link"},
      {"file-out", "symbolic link"},
  };
  for (const auto& c : cases) {
    auto r = ResolveReceivedPath(dest, c.name);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      // The accepted path is only cleaned as text: "./top.txt" loses its "./", but a name through
      // the link "in" keeps "in" and is not rewritten to "sub".
      EXPECT_EQ(r->string(), CleanPath(dest + "/" + c.name));
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().contains(c.err)) << c.name << ": " << r.error().text();
    }
  }
}

TEST(FileNames, CleanAndSplit) {
  struct Case {
    std::string in, clean, dir, base;
  } cases[] = {
      {"a/b/../c/", "a/c", "a", "c"},   {"/a//b/./", "/a/b", "/a", "b"}, {"", ".", ".", "."},
      {"../../x", "../../x", "../..", "x"}, {"/..", "/", "/", "/"},       {"x", "x", ".", "x"},
  };
  // DirName and BaseName are given the cleaned path, not the raw input: "a/b/../c/" first becomes
  // "a/c" and then splits into "a" and "c". An empty path cleans to ".", and ".." is dropped at
  // the root but kept at the start of a relative path.
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(DirName(c.clean), c.dir) << c.in;
    EXPECT_EQ(BaseName(c.clean), c.base) << c.in;
  }
}

// Neither "*" nor "?" crosses a slash, and "*" may match nothing, as in ".txt". "?" takes one
// character rather than one byte, so it matches the two-byte é. A "]" right after the opening
// bracket is a member of the set.
TEST(FileNames, MatchNameTable) {
  struct Case {
    std::string pattern, name;
    bool want;
  } cases[] = {
      {"*.txt", "a.txt", true},   {"*.txt", ".txt", true},     {"*.txt", "a.txt.gz", false},
      {"a?c", "abc", true},       {"a?c", "a/c", false},       {"*", "a/b", false},
      {"[a-c]x", "bx", true},     {"[!a-c]x", "bx", false},    {"[^a-c]x", "dx", true},
      {"\\*", "*", true},         {"\\*", "a", false},         {"*\u00E9", "caf\u00E9", true},
      {"?", "\u00E9", true},      {"a*b*c", "aXbYbZc", true},  {"[]]", "]", true},
  };
  for (const auto& c : cases) {
    auto r = MatchName(c.pattern, c.name);
    // A name that does not match is a successful result holding false; an error is kept for
    // malformed patterns.
    ASSERT_TRUE(r) << c.pattern;
    EXPECT_EQ(*r, c.want) << c.pattern << " ~ " << c.name;
  }
  // These are an unclosed set, a range without an end, a trailing backslash and a reversed range.
  // With "a\" the name is used up before the bad part is reached, and the pattern must still be
  // reported.
  for (std::string bad : {"[", "[a-", "a\\", "[z-a]"}) {
    auto r = MatchName(bad, "a");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "syntax error in pattern");
  }
}

}  // namespace
}  // namespace zorv::utils
