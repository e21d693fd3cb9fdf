/*
 * Exercises small helpers against the process state they work on: environment variables, the
 * current folder, standard input and error, and files in temporary folders. That state is shared
 * by the whole test program, so guard objects put the environment and the folder back when a scope
 * ends, and the input test saves and restores its descriptors by hand. The guards rely on locals
 * being destroyed in reverse order of declaration. The byte count and paced line tests need none
 * of this and work on plain values and a callback.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "utils/bytes.hpp"
#include "utils/config_dir.hpp"
#include "utils/input.hpp"
#include "utils/marked_files.hpp"
#include "utils/progress.hpp"

namespace fs = std::filesystem;
using namespace zorv;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/zorv-utils-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Sets (or unsets, with nullopt) an environment variable for one scope.
struct EnvVar {
  std::string name;
  std::optional<std::string> old;
  EnvVar(std::string n, std::optional<std::string> value) : name(std::move(n)) {
    // The value is copied before setenv runs, because that call may invalidate the pointer getenv
    // returned. If the variable was unset, old stays empty and the destructor unsets it again; an
    // empty string counts as set.
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) ::setenv(name.c_str(), value->c_str(), 1); else ::unsetenv(name.c_str());
  }
  ~EnvVar() { if (old) ::setenv(name.c_str(), old->c_str(), 1); else ::unsetenv(name.c_str()); }
};

struct InDir {
  // Member initializers run before the constructor body, so this records the folder before the
  // switch.
  fs::path old = fs::current_path();
  explicit InDir(const fs::path& p) { fs::current_path(p); }
  ~InDir() { fs::current_path(old); }
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(UtilsConfigDir, FollowsEnvironmentOrder) {
  // The first variable that is set decides. ZORV_CONFIG_DIR is used as it stands, and even an
  // empty value ends the search, while the other two get a subfolder appended.
  struct Case {
    std::optional<std::string> zorv, xdg, home;
    std::string want;
  } cases[] = {
      {"/cfg/z", "/cfg/x", "/home/u", "/cfg/z"},
      {"", "/cfg/x", "/home/u", ""},
      {std::nullopt, "/cfg/x", "/home/u", "/cfg/x/zorv"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.config/zorv"},
  };
  for (const auto& c : cases) {
    EnvVar a("ZORV_CONFIG_DIR", c.zorv), b("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    auto dir = utils::GetConfigDir(false);
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, c.want);
    EXPECT_FALSE(fs::exists(c.want.empty() ? "/nonexistent-zorv" : c.want));
  }
}

TEST(UtilsConfigDir, CreateMakesMissingFolderPrivate) {
  TempDir tmp;
  std::string want = (tmp.path / "a" / "b").string();
  // Neither a nor b exists yet, so the call has to create the parents as well as its own folder.
  EnvVar a("ZORV_CONFIG_DIR", std::nullopt), b("XDG_CONFIG_HOME", (tmp.path / "a" / "b").string());
  auto dir = utils::GetConfigDir(true);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, want + "/zorv");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Existing folder: no error, nothing changed.
  EXPECT_TRUE(utils::GetConfigDir(true));

  // A file in the way is reported.
  std::ofstream(tmp.path / "file") << "x";
  // Second guard on the same variable: it goes first at scope end and restores "unset", then the
  // outer one restores the original value. The path runs through a regular file, so no folder can
  // be made there.
  EnvVar c("ZORV_CONFIG_DIR", (tmp.path / "file" / "sub").string());
  EXPECT_FALSE(utils::GetConfigDir(true));
}

TEST(UtilsExists, OnlyMissingIsFalse) {
  TempDir tmp;
  std::ofstream(tmp.path / "f") << "x";
  fs::create_symlink(tmp.path / "gone", tmp.path / "dangling");
  // Only proven absence gives false; a query that fails for another reason counts as existing. The
  // dangling link is false because the query follows it to a target that is not there.
  struct Case {
    fs::path path;
    bool want;
  } cases[] = {
      {tmp.path / "f", true},
      {tmp.path, true},
      {tmp.path / "missing", false},
      {tmp.path / "dangling", false},
      // The query fails for another reason than absence (not a folder; name too long).
      {tmp.path / "f" / "child", true},
      {tmp.path / std::string(300, 'n'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::Exists(c.path.string()), c.want) << c.path;
}

TEST(UtilsGetInput, OneLinePerCallTrimmed) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  TempDir tmp;
  int errFile = ::open((tmp.path / "stderr").c_str(), O_WRONLY | O_CREAT, 0600);
  int savedIn = ::dup(STDIN_FILENO), savedErr = ::dup(STDERR_FILENO);
  ::dup2(in[0], STDIN_FILENO);
  ::dup2(errFile, STDERR_FILENO);
  // All three lines arrive in one write, so an implementation that read past its own line and
  // dropped the rest would lose the later answers. The last line is ended by the closed pipe
  // instead of a newline.
  std::string block = "  first answer \r\n\tsecond\nlast without newline";
  ASSERT_EQ(::write(in[1], block.data(), block.size()), static_cast<ssize_t>(block.size()));
  ::close(in[1]);
  std::string a = utils::GetInput("Accept? (Y/n) ");
  std::string b = utils::GetInput("");
  std::string c = utils::GetInput("");
  // Input is used up here: the prompt is still printed and the answer is empty.
  std::string d = utils::GetInput("end> ");
  ::dup2(savedIn, STDIN_FILENO);
  ::dup2(savedErr, STDERR_FILENO);
  ::close(savedIn);
  ::close(savedErr);
  ::close(in[0]);
  ::close(errFile);
  EXPECT_EQ(a, "first answer");
  EXPECT_EQ(b, "second");
  EXPECT_EQ(c, "last without newline");
  EXPECT_EQ(d, "");
  EXPECT_EQ(readFile(tmp.path / "stderr"), "Accept? (Y/n) end> ");
}

TEST(UtilsByteCountDecimal, Table) {
  // Units step by 1024, and the unit is chosen before rounding: 1048575 is still below 1 MB, and
  // 1023.999 kB prints as 1024.0 kB. Negative counts stay in plain bytes.
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {1023, "1023 B"},
      {1024, "1.0 kB"},
      {1536, "1.5 kB"},
      {1048575, "1024.0 kB"},
      {1048576, "1.0 MB"},
      {5000000000, "4.7 GB"},
      {INT64_MAX, "8.0 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::ByteCountDecimal(c.n), c.want) << c.n;
}

TEST(UtilsMarkedFiles, MarkTwiceRemoveReportsSecond) {
  TempDir tmp;
  // Declared after tmp and so destroyed before it: the process leaves the folder before the folder
  // is deleted.
  InDir in(tmp.path);
  EXPECT_FALSE(utils::RemoveMarkedFiles());  // no list yet

  auto name = utils::RandomFileName();
  ASSERT_TRUE(name) << name.error().text();
  const std::string prefix = "zorv-stdin-";
  ASSERT_TRUE(name->starts_with(prefix) && name->size() > prefix.size()) << *name;
  EXPECT_EQ(name->find_first_not_of("0123456789", prefix.size()), std::string::npos) << *name;
  // The call does more than invent a name: it creates the empty file in the current folder, which
  // reserves the name.
  EXPECT_EQ(fs::file_size(*name), 0u);
  EXPECT_NE(*utils::RandomFileName(), *name);

  std::ofstream("kept.txt") << "x";
  // The list keeps duplicates. On removal the first line deletes the file and the second finds
  // nothing, which gives the error expected below, and the list itself is deleted all the same.
  utils::MarkFileForRemoval(*name);
  utils::MarkFileForRemoval(*name);
  EXPECT_EQ(readFile("zorv-marked-files.txt"), *name + "\n" + *name + "\n");
  EXPECT_EQ(fs::status("zorv-marked-files.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto res = utils::RemoveMarkedFiles();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().contains("remove " + *name)) << res.error().text();
  EXPECT_FALSE(fs::exists(*name));
  EXPECT_FALSE(fs::exists("zorv-marked-files.txt"));
  EXPECT_TRUE(fs::exists("kept.txt"));
}

TEST(UtilsMarkedFiles, CarriageReturnsAndFailuresDoNotStopTheLoop) {
  TempDir tmp;
  InDir in(tmp.path);
  for (auto n : {"a", "b", "c"}) std::ofstream(n) << n;
  // One line ends in a carriage return, one names a missing file and the last has no newline. The
  // failure in the middle is not reported, since the result follows the last line.
  std::ofstream("zorv-marked-files.txt") << "a\r\nmissing\nb\nc";
  EXPECT_TRUE(utils::RemoveMarkedFiles());  // last line succeeded
  for (auto n : {"a", "b", "c", "zorv-marked-files.txt"}) EXPECT_FALSE(fs::exists(n)) << n;
}

// A line rewritten per item is drawn at most every 100 ms, and its last text always: 20,000
// archived files must not cost 20,000 writes, nor leave the line on an older name.
TEST(PacedLine, DrawsSeldomAndEndsOnTheLastText) {
  // Declared outside the inner block because the line draws its pending text when it is destroyed,
  // and the callback must still have somewhere to put it.
  std::vector<std::string> drawn;
  const auto started = std::chrono::steady_clock::now();
  {
    utils::PacedLine line([&](std::string_view t) { drawn.emplace_back(t); });
    for (int i = 0; i < 5000; ++i) line.Note("item " + std::to_string(i));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // One draw is allowed at once and one more for each full 100 ms, so 250 ms would permit three.
    // The clock was started before the first item, so a slow machine raises the limit along with
    // the draws.
    EXPECT_LE(drawn.size(), static_cast<size_t>(elapsed / std::chrono::milliseconds(100)) + 1);
    ASSERT_FALSE(drawn.empty());
    EXPECT_EQ(drawn.front(), "item 0");
  }
  EXPECT_EQ(drawn.back(), "item 4999");
  // Nothing pending, nothing drawn again.
  const size_t count = drawn.size();
  utils::PacedLine quiet([&](std::string_view t) { drawn.emplace_back(t); });
  quiet.Flush();
  EXPECT_EQ(drawn.size(), count);
}
