// The receiver's per-file helpers: the hash that follows a file as its chunks land, the session's
// pool of sending workers, and the path check that resolves each folder once.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>

#include <gtest/gtest.h>

#include "utils/hash.hpp"
#include "zorv/chunks.hpp"
#include "zorv/data_workers.hpp"
#include "zorv/landing_hash.hpp"
#include "zorv/received_paths.hpp"

#include "../utils/files_fixture.hpp"

namespace zorv {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zorv-receiving-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

TEST(LandingHash, EqualsTheFileHashInEveryArrivalOrder) {
  TempDir dir;
  const int64_t size = 10 * kChunkSize + 1234;
  std::vector<uint8_t> content(static_cast<size_t>(size));
  std::mt19937 rng(7);
  for (auto& b : content) b = static_cast<uint8_t>(rng());
  const size_t chunks = static_cast<size_t>((size + kChunkSize - 1) / kChunkSize);
  std::vector<size_t> inOrder(chunks);
  std::iota(inOrder.begin(), inOrder.end(), 0);
  std::vector<size_t> reversed(inOrder.rbegin(), inOrder.rend());
  std::vector<size_t> shuffled = inOrder;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::vector<size_t> duplicate = inOrder;
  duplicate.insert(duplicate.begin() + 3, 1);  // chunk 1 lands twice
  std::vector<size_t> missing(inOrder.begin(), inOrder.end() - 1);
  // A resume: the chunks asked for (the last, short one among them) land into a file that holds
  // the rest already.
  const std::vector<size_t> asked = {2, 3, 4, 7, 10};
  const std::vector<size_t> askedShuffled = {7, 10, 3, 2, 4};
  struct Case {
    const char* name;
    std::vector<size_t> order;
    std::vector<size_t> requested;  // empty: the whole file
    bool hashed;
  } cases[] = {{"in order", inOrder, {}, true},
               {"reversed", reversed, {}, true},
               {"shuffled", shuffled, {}, true},
               {"a chunk twice", duplicate, {}, false},
               {"a chunk missing", missing, {}, false},
               {"resumed, in order", asked, asked, true},
               {"resumed, shuffled", askedShuffled, asked, true},
               {"resumed, first chunk only asked", {0}, {0}, true},
               {"resumed, a chunk not asked for", {2, 3, 4, 5, 7, 10}, asked, false},
               {"resumed, a chunk missing", {2, 3, 4, 7}, asked, false}};
  // Held in memory as it lands, or followed by a thread reading the file back (larger files).
  for (int64_t followAbove : {LandingHash::kFollowAbove, int64_t{0}})
  for (const char* algorithm : {"xxhash", "md5", "highway"}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(std::string(algorithm) + ": " + tc.name + (followAbove == 0 ? ", followed" : ", held"));
      const std::string path = (dir.path / "f.bin").string();
      fs::remove(path);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, size), 0);
      std::vector<int64_t> requested;
      for (size_t k : tc.requested) requested.push_back(static_cast<int64_t>(k) * kChunkSize);
      if (!requested.empty()) {
        // What an interrupted transfer left: everything but the chunks asked for.
        ASSERT_EQ(::pwrite(fd, content.data(), static_cast<size_t>(size), 0), size);
        for (int64_t off : requested) {
          std::vector<uint8_t> zeros(static_cast<size_t>(std::min<int64_t>(kChunkSize, size - off)));
          ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), off), static_cast<ssize_t>(zeros.size()));
        }
      }
      auto hash = LandingHash::For(algorithm, size, requested, followAbove);
      ASSERT_TRUE(hash);
      for (size_t k : tc.order) {
        const int64_t off = static_cast<int64_t>(k) * kChunkSize;
        const size_t len = static_cast<size_t>(std::min<int64_t>(kChunkSize, size - off));
        ASSERT_EQ(::pwrite(fd, content.data() + off, len, off), static_cast<ssize_t>(len));
        hash->Landed(fd, off, {content.data() + off, len});
      }
      auto got = hash->Final(fd);
      ::close(fd);
      ASSERT_EQ(got.has_value(), tc.hashed);
      if (got) {
        EXPECT_EQ(*got, utils::HashFile(path, algorithm).value());
      }
    }
  }
  // The sampling hash reads no whole file.
  for (const char* other : {"imohash", "nonsense"}) EXPECT_FALSE(LandingHash::For(other, size));
}

TEST(DataWorkers, RunsEachJobOnEveryWorkerOneAfterTheOther) {
  DataWorkers workers;
  std::atomic<int> inJob{0}, overlap{0}, total{0};
  for (int job = 0; job < 50; ++job) {
    workers.Run(4, [&](size_t i) {
      EXPECT_LT(i, 4u);
      // A job starts only once the previous one has ended on every worker.
      if (inJob++ >= 4) overlap++;
      total++;
      inJob--;
    });
  }
  workers.Wait();
  EXPECT_EQ(total.load(), 200);
  EXPECT_EQ(overlap.load(), 0);
  workers.Stop();
  // Started again after a stop.
  workers.Run(2, [&](size_t) { total++; });
  workers.Stop();
  EXPECT_EQ(total.load(), 202);
}

TEST(ReceivedPathCheck, FolderResolvedOnceButLinksStillCaught) {
  TempDir dir;
  TempDir outside;
  testfiles::Cwd inDir(dir.path.string());
  fs::create_directories("a");
  ReceivedPathCheck check;
  EXPECT_TRUE(check.Check("a/one.txt"));
  EXPECT_TRUE(check.Check("a/two.txt"));
  // The last element as a link out of the folder is caught even with the folder known.
  fs::create_symlink(outside.path / "x", "a/link.txt");
  auto viaLink = check.Check("a/link.txt");
  ASSERT_FALSE(viaLink);
  EXPECT_TRUE(viaLink.error().contains("symbolic link")) << viaLink.error().text();
  // Names the full check refuses are refused with its words.
  for (const char* bad : {"a/.SSH", "a/zorv-marked-files.txt", "a/bad:name"}) {
    EXPECT_FALSE(check.Check(bad)) << bad;
  }
  // A folder that becomes a link to the outside: seen once the check forgets what it knew.
  fs::create_directories("b");
  EXPECT_TRUE(check.Check("b/c.txt"));
  fs::remove("b");
  fs::create_directory_symlink(outside.path, "b");
  check.Forget();
  EXPECT_FALSE(check.Check("b/c.txt"));
}

TEST(ReceivedPathCheck, AnnouncedPathsInAMissingFolderAreMissingUntilWritingStarts) {
  TempDir dir;
  testfiles::Cwd inDir(dir.path.string());
  fs::create_directories("here");
  std::ofstream("here/old.txt") << "x";
  ReceivedPathCheck check;
  for (const char* p : {"new/1.txt", "new/2.txt", "new/3.txt", "here/a.txt", "here/old.txt"}) {
    ASSERT_TRUE(check.CheckAnnounced(p)) << p;
  }
  // A missing path is reported missing by its next check; one that exists is looked at.
  std::optional<ReceivedPathCheck::Seen> seen;
  ASSERT_TRUE(check.Check("new/2.txt", &seen));
  EXPECT_TRUE(seen && !seen->exists);
  ASSERT_TRUE(check.Check("here/old.txt", &seen));
  EXPECT_TRUE(seen && seen->exists);
  // Once writing has begun, a folder that was missing is looked at again.
  fs::create_directories("new");
  std::ofstream("new/9.txt") << "x";
  ASSERT_TRUE(check.CheckAnnounced("new/9.txt"));
  ASSERT_TRUE(check.Check("new/9.txt", &seen));
  EXPECT_TRUE(seen && seen->exists);
}

}  // namespace
}  // namespace zorv
