/*
 * Tests the arithmetic behind resuming and rate limiting. MissingChunks scans a partly received
 * file for blocks of zeros and returns a compact list: the block size, then pairs of start offset
 * and block count. ExpandChunkRanges turns that into one offset per block, the peer variant also
 * validates it against the file size, and ChunkBytes sums what those blocks hold. The throttle
 * tests cover reading a limit from text and the waiting times of the limiter.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "zorv/chunks.hpp"
#include "zorv/throttle.hpp"

namespace zorv {
namespace {

// Writes full blocks of 'x' or zeros, then tail zero bytes as a short last block. The stream is
// closed on return, so the caller reads a complete file.
std::string writeBlocks(const std::string& name, int blocks, std::vector<int> zeroBlocks, int64_t tail = 0) {
  auto path = (std::filesystem::temp_directory_path() / name).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (int b = 0; b < blocks; ++b) {
    bool zero = std::find(zeroBlocks.begin(), zeroBlocks.end(), b) != zeroBlocks.end();
    std::string block(kChunkSize, zero ? '\0' : 'x');
    out << block;
  }
  out << std::string(static_cast<size_t>(tail), '\0');
  return path;
}

// Neighbouring zero blocks merge: blocks 2, 3, 4 and 7 become start 2 with count 3 and start 7
// with count 1, offsets in bytes. An empty list can mean nothing is missing, a size that does not
// match, or no file at all.
TEST(SessionChunks, MissingChunksFindsRunsOfZeroBlocks) {
  struct Case {
    std::vector<int> zero;
    int64_t tail;
    std::vector<int64_t> want;
  } cases[] = {
      {{2, 3, 4, 7}, 0, {kChunkSize, 2 * kChunkSize, 3, 7 * kChunkSize, 1}},
      {{}, 0, {}},
      {{}, 100, {kChunkSize, 10 * kChunkSize, 1}},  // a short last block of zeros counts
      {{0, 9}, 0, {kChunkSize, 0, 1, 9 * kChunkSize, 1}},
  };
  for (const auto& c : cases) {
    auto path = writeBlocks("zorv-chunks-test", 10, c.zero, c.tail);
    int64_t size = 10 * kChunkSize + c.tail;
    EXPECT_EQ(MissingChunks(path, size, kChunkSize), c.want);
    EXPECT_TRUE(MissingChunks(path, size + 1, kChunkSize).empty()) << "another size gives no list";
    std::filesystem::remove(path);
  }
  EXPECT_TRUE(MissingChunks("/nonexistent/zorv", 10, kChunkSize).empty());
}

TEST(SessionChunks, ExpandAndValidatePeerRanges) {
  std::vector<int64_t> ranges{kChunkSize, 2 * kChunkSize, 3, 7 * kChunkSize, 1};
  std::vector<int64_t> want{2 * kChunkSize, 3 * kChunkSize, 4 * kChunkSize, 7 * kChunkSize};
  EXPECT_EQ(ExpandChunkRanges(ranges), want);
  EXPECT_EQ(ExpandPeerChunkRanges(ranges, 10 * kChunkSize).value(), want);
  EXPECT_TRUE(ExpandChunkRanges({}).empty());
  // What the chunks hold: whole ones, and a last one cut by the end of the file.
  EXPECT_EQ(ChunkBytes(want, 10 * kChunkSize), 4 * kChunkSize);
  // The file ends 100 bytes into block 7, so blocks 2, 3 and 4 count in full and the last one adds
  // 100.
  EXPECT_EQ(ChunkBytes(want, 7 * kChunkSize + 100), 3 * kChunkSize + 100);
  EXPECT_EQ(ChunkBytes({}, 10 * kChunkSize), 0);
  struct Bad {
    std::vector<int64_t> ranges;
  } bad[] = {
      {{kChunkSize, 10 * kChunkSize, 1}},          // beyond the file
      {{kChunkSize, 0, 1'000'000'000'000}},        // absurd count
      {{4096, 0, 1}},                              // another block size
      {{kChunkSize, 100, 1}},                      // not on a chunk boundary
      {{kChunkSize, 0, 2, kChunkSize, 1}},         // the same chunk twice
      {{kChunkSize, 0}},                           // cut short
  };
  // A peer's list is refused as a whole if one pair is bad. Valid blocks here are 0 to 9, so a
  // start at block 10 is already outside.
  for (const auto& b : bad) EXPECT_FALSE(ExpandPeerChunkRanges(b.ranges, 10 * kChunkSize)) << b.ranges.size();
}

TEST(SessionThrottle, ParseUploadLimit) {
  // An empty rate is a success without a limit, distinct from an error. Suffixes are powers of
  // 1024 in either case, so "500k" is 500 * 1024 = 512000. Fractions and a rate of zero are
  // refused.
  struct Case {
    std::string text;
    std::optional<int64_t> rate;
    std::string error;
  } cases[] = {
      {"5", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"500k", 512000, ""},
      {"2M", 2 << 20, ""},
      {"1g", int64_t{1} << 30, ""},
      {"100", 100, ""},
      {"1.5m", std::nullopt, "Could not parse given Upload Limit"},
      {"5x", std::nullopt, "Could not parse given Upload Limit"},
      {"-5", std::nullopt, "Could not parse given Upload Limit"},  // "-" alone is no number
      {"0k", std::nullopt, "upload limit must be more than 0 bytes per second"},
      {"00", std::nullopt, "upload limit must be more than 0 bytes per second"},
  };
  for (const auto& c : cases) {
    auto r = ParseUploadLimit(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.rate) << c.text;
  }
}

TEST(SessionThrottle, BucketStartsFullAndThenPaces) {
  RateLimiter small(100);
  // The burst does not drop to a rate as low as 100; it stays at 65536, while the larger rate
  // below is its own burst.
  EXPECT_EQ(small.Burst(), 65536);
  EXPECT_EQ(small.Reserve(65536), RateLimiter::Clock::duration::zero());
  // The bucket is empty now, and 100 bytes at 100 per second take about a second; 900 ms leaves
  // room for what refills between the calls.
  EXPECT_GT(small.Reserve(100), std::chrono::milliseconds(900));
  RateLimiter big(512000);
  EXPECT_EQ(big.Burst(), 512000);
}

}  // namespace
}  // namespace zorv
