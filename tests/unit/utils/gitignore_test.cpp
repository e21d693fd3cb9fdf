/*
 * Compiles one pattern list and checks a table of paths against it, then loads patterns from a
 * file on disk. Each query passes a directory flag as well as the path, since some patterns apply
 * to folders alone.
 */
#include "utils/gitignore.hpp"

#include <gtest/gtest.h>

#include "files_fixture.hpp"

namespace zorv::utils {
namespace {

TEST(GitIgnore, PatternTable) {
  auto g = GitIgnore::CompileLines(
      "# a comment\n"
      "*.log\n"
      "!keep.log\n"
      "build\n"
      "/root.txt\n"
      "docs/*.md\n"
      "out/\n"
      "**/gen/**\n"
      "\\#hash\n"
      "trailing   \n"
      "\r\n");
  // The negated pattern comes after the one it weakens, so keep.log is let through while x.log is
  // not. A bare name also covers what lies below it (a/build/x.c), a leading slash ties it to the
  // root, and out/ needs the flag or a trailing slash.
  struct Case {
    std::string path;
    bool dir, want;
  } cases[] = {
      {"x.log", false, true},        {"deep/x.log", false, true},  {"keep.log", false, false},
      {"build", true, true},         {"build", false, true},       {"a/build/x.c", false, true},
      {"root.txt", false, true},     {"sub/root.txt", false, false}, {"docs/a.md", false, true},
      {"a.md", false, false},        {"out", true, true},          {"out", false, false},
      {"out/", false, true},         {"x/gen/y", false, true},     {"gen", true, false},
      {"#hash", false, true},        {"# a comment", false, false}, {"trailing", false, true},
      {"./x.log", false, true},      {"src/main.cpp", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(g.MatchesPath(c.path, c.dir), c.want) << c.path;
}

TEST(GitIgnore, CompileFileFailsOnlyWhenUnreadable) {
  testfiles::TempDir tmp;
  testfiles::WriteFile(tmp / ".gitignore", "*.tmp\n");
  auto g = GitIgnore::CompileFile(tmp / ".gitignore");
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->MatchesPath("a.tmp"));
  EXPECT_FALSE(GitIgnore::CompileFile(tmp / "missing"));
  EXPECT_FALSE(GitIgnore::CompileFile(tmp.path));  // a folder
}

}  // namespace
}  // namespace zorv::utils
