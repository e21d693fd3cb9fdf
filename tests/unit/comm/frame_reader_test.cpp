// The buffered frame reader of the data connections: it must hand out exactly the frames Comm::Read
// would, however the bytes are cut by the network, and never wait for bytes beyond a whole frame.
#include <chrono>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "comm/comm.hpp"
#include "comm/frame_reader.hpp"

namespace zorv::comm {
namespace {

struct Pair {
  CommPtr comm;
  net::Conn raw;
};

Pair makePair() {
  auto l = net::Listen("127.0.0.1:0");
  EXPECT_TRUE(l);
  auto c = NewConnection((*l)->Addr());
  EXPECT_TRUE(c);
  auto s = (*l)->Accept();
  EXPECT_TRUE(s);
  return {*c, *s};
}

std::vector<uint8_t> frame(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f = {'z', 'o', 'r', 'v'};
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(payload.size() >> (8 * i)));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

TEST(FrameReader, GivesEveryFrameWhateverTheCutsOfTheStream) {
  // Pings, empty frames, chunk-sized frames and one larger than the reader's buffer, sent in
  // pieces of several sizes so that headers and payloads are split at every kind of place.
  std::vector<std::vector<uint8_t>> payloads = {{0x01}, {}, pattern(32768 + 36, 1), pattern(5, 2),
                                                pattern(3 << 20, 3), pattern(32768 + 36, 4), {0x01}};
  std::vector<uint8_t> stream;
  for (const auto& p : payloads) {
    auto f = frame(p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (size_t piece : {size_t{1} << 20, size_t{7}, size_t{4099}, stream.size()}) {
    SCOPED_TRACE(piece);
    auto p = makePair();
    // 3 MiB in 7-byte writes is slow under the sanitizers on a loaded machine; this test is about
    // where the cuts fall, not about how long a payload may take.
    p.comm->SetPayloadDeadline(std::chrono::minutes(5));
    std::jthread writer([&] {
      for (size_t at = 0; at < stream.size(); at += piece) {
        size_t n = std::min(piece, stream.size() - at);
        ASSERT_TRUE(p.raw->WriteAll(std::span<const uint8_t>(stream).subspan(at, n)));
      }
    });
    FrameReader reader(*p.comm);
    for (const auto& want : payloads) {
      auto got = reader.Next();
      ASSERT_TRUE(got) << got.error().text();
      ASSERT_EQ(got->size(), want.size());
      EXPECT_TRUE(std::equal(got->begin(), got->end(), want.begin()));
    }
  }
}

TEST(FrameReader, AWholeFrameIsGivenWithoutWaitingForTheNext) {
  auto p = makePair();
  auto first = frame(pattern(100, 9));
  auto second = frame(pattern(100, 10));
  // The first frame and half the second: the first must come out, the second must wait.
  std::vector<uint8_t> bytes = first;
  bytes.insert(bytes.end(), second.begin(), second.begin() + 50);
  ASSERT_TRUE(p.raw->WriteAll(bytes));
  FrameReader reader(*p.comm);
  auto got = reader.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 100u);
  ASSERT_TRUE(p.raw->WriteAll(std::span<const uint8_t>(second).subspan(50)));
  got = reader.Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<uint8_t>(got->begin(), got->end()), pattern(100, 10));
}

TEST(FrameReader, EndsOfStreamAndBadFramesReadAsComm) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string error;
  };
  auto cut = frame(pattern(40, 1));
  cut.resize(20);
  auto big = frame({});
  big[7] = 0x7f;  // a length far over the limit
  Case cases[] = {
      {"closed between frames", frame(pattern(10, 1)), "EOF"},
      {"closed inside a payload", cut, "unexpected EOF"},
      {"closed inside a header", {'z', 'o', 'r'}, "unexpected EOF"},
      {"not a frame", {'h', 't', 't', 'p', 0, 0, 0, 0}, "initial bytes are not magic: 68747470"},
      {"too large", big, fmt::format("message too large: {} > {}", 0x7f000000u, kMaxPayload)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto p = makePair();
    ASSERT_TRUE(p.raw->WriteAll(tc.bytes));
    ASSERT_TRUE(p.raw->Close());
    FrameReader reader(*p.comm);
    auto got = reader.Next();
    if (tc.error == "EOF") {
      ASSERT_TRUE(got);
      got = reader.Next();
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), tc.error);
  }
}

TEST(FrameReader, APayloadThatStopsArrivingTimesOut) {
  auto p = makePair();
  p.comm->SetPayloadDeadline(std::chrono::milliseconds(200));
  auto f = frame(pattern(1000, 1));
  f.resize(500);
  ASSERT_TRUE(p.raw->WriteAll(f));
  FrameReader reader(*p.comm);
  auto got = reader.Next();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().contains(net::kTimeout)) << got.error().text();
}

}  // namespace
}  // namespace zorv::comm
