#include "compress/coding_choice.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zorv::compress {
namespace {

using Clock = CodingChoice::Clock;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

constexpr double kMB = 1e6;
constexpr size_t kChunk = 32776;  // a chunk's payload: its offset and 32 KiB

// A stretch of a transfer: the link moves `link` bytes a second, the sender codes at `coding`
// bytes a second and copies at memory speed; the socket buffers along the path take `buffered`
// bytes before a write has to wait for the link. A coded chunk puts three quarters of its bytes
// on the link. With `fileBytes`, sending stops for `pause` after each file of that many bytes.
struct Stretch {
  double seconds;
  double link;
  double coding;
  size_t fileBytes = 0;
  Clock::duration pause{};
  double buffered = 0;
};

// The share of chunks coded in the last second of the stretches (all of them when the transfer
// ends sooner), and whether the first chunk was.
struct Outcome {
  double codedLastSecond;
  bool firstCoded;
};

Clock::duration seconds(double s) { return duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }

Outcome simulate(const std::vector<Stretch>& stretches, size_t transferBytes = 0) {
  constexpr double kMemory = 4e9;
  Clock::time_point now{};
  CodingChoice choice(now);
  double total = 0;
  for (const auto& s : stretches) total += s.seconds;
  const Clock::time_point lastSecond = now + seconds(total - 1);
  size_t coded = 0, sent = 0, moved = 0;
  bool first = true, firstCoded = false;
  Clock::time_point stretchEnd = now;
  for (const auto& s : stretches) {
    stretchEnd += seconds(s.seconds);
    size_t inFile = 0;
    double queued = 0;  // bytes in the buffers, waiting for the link
    while (now < stretchEnd && (transferBytes == 0 || moved < transferBytes)) {
      const bool code = choice.Code();
      double busy = static_cast<double>(kChunk) / kMemory;
      double wire = static_cast<double>(kChunk);
      if (code) {
        busy = static_cast<double>(kChunk) / s.coding;
        wire *= 0.75;
        choice.Coded(kChunk, seconds(busy));
      }
      queued = std::max(0.0, queued - busy * s.link) + wire;
      double wait = 0;
      if (queued > s.buffered) wait = (queued - s.buffered) / s.link, queued = s.buffered;
      now += seconds(busy + wait);
      choice.Sent(kChunk, now);
      if (first) firstCoded = code, first = false;
      if (now >= lastSecond || transferBytes != 0) ++sent, coded += code ? 1 : 0;
      moved += kChunk;
      inFile += kChunk;
      if (s.fileBytes != 0 && inFile >= s.fileBytes) {
        now += s.pause;
        queued = std::max(0.0, queued - std::chrono::duration<double>(s.pause).count() * s.link);
        choice.Restart(now);
        inFile = 0;
      }
    }
  }
  return {sent ? static_cast<double>(coded) / static_cast<double>(sent) : 0, firstCoded};
}

TEST(CodingChoice, CodesOnlyWhereTheLinkIsSlowerThanCoding) {
  struct Case {
    const char* name;
    std::vector<Stretch> stretches;
    bool coded;  // most chunks of the last second coded, or almost none
    size_t transferBytes = 0;  // a transfer that ends before the stretches do
  } cases[] = {
      {"loopback, faster than coding and decoding", {{3, 400 * kMB, 450 * kMB}}, false},
      {"gigabit link", {{3, 110 * kMB, 450 * kMB}}, true},
      {"slow link", {{3, 2 * kMB, 450 * kMB}}, true},
      {"fast link, slow machine", {{3, 60 * kMB, 100 * kMB}}, false},
      {"the link slows down", {{2, 400 * kMB, 450 * kMB}, {3, 10 * kMB, 450 * kMB}}, true},
      {"the link speeds up", {{3, 10 * kMB, 450 * kMB}, {3, 400 * kMB, 450 * kMB}}, false},
      // the waits between files are no slow link
      {"fast link, small files with pauses",
       {{3, 400 * kMB, 450 * kMB, 1 << 20, std::chrono::milliseconds(30)}}, false},
      {"slow link, small files with pauses",
       {{6, 5 * kMB, 450 * kMB, 1 << 20, std::chrono::milliseconds(30)}}, true},
      // The writes land in the buffers at memory speed, all of a short transfer's: it is coded
      // from the start; a longer one once the buffers are full.
      {"slow link, buffers larger than the transfer", {{3, 5 * kMB, 450 * kMB, 0, {}, 16 << 20}}, true, 4 << 20},
      {"slow link, buffers fill", {{4, 5 * kMB, 450 * kMB, 0, {}, 16 << 20}}, true},
  };
  for (const auto& c : cases) {
    const Outcome o = simulate(c.stretches, c.transferBytes);
    EXPECT_TRUE(o.firstCoded) << c.name;
    if (c.coded) {
      EXPECT_GE(o.codedLastSecond, 0.9) << c.name;
    } else {
      EXPECT_LE(o.codedLastSecond, 0.05) << c.name;
    }
  }
}

}  // namespace
}  // namespace zorv::compress
