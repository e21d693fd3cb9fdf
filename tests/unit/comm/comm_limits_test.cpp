// What a framed connection allows a peer that has not authenticated, and a last word that must not
// block on a peer that stopped reading.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "comm/comm.hpp"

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

std::vector<uint8_t> frameHeader(uint32_t len) {
  std::vector<uint8_t> h = {'z', 'o', 'r', 'v'};
  for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(len >> (8 * i)));
  return h;
}

TEST(CommLimits, StrangerGetsSmallFramesOnlyAndIsCutOff) {
  struct Case {
    uint32_t len;
    bool accepted;
  } cases[] = {{kMaxPayloadUnauthenticated, true}, {kMaxPayloadUnauthenticated + 1, false}, {kMaxPayload, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.len);
    auto p = makePair();
    p.comm->SetMaxPayload(kMaxPayloadUnauthenticated);
    ASSERT_TRUE(p.raw->WriteAll(frameHeader(tc.len)));
    if (tc.accepted) {
      ASSERT_TRUE(p.raw->WriteAll(std::vector<uint8_t>(tc.len, 0x33)));
    }
    auto got = p.comm->Read();
    ASSERT_EQ(static_cast<bool>(got), tc.accepted);
    if (tc.accepted) {
      EXPECT_EQ(got->size(), tc.len);
      continue;
    }
    EXPECT_EQ(got.error().text(), fmt::format("message too large: {} > {}", tc.len, kMaxPayloadUnauthenticated));
    // Closed on our side: nothing more is read from this stranger.
    EXPECT_FALSE(p.comm->Read());
  }
}

TEST(CommLimits, AuthenticatedFrameBufferHoldsNoMoreThanTheFrame) {
  auto p = makePair();
  const uint32_t len = (5u << 20) + 3;  // several growth steps, not a multiple of any
  std::vector<uint8_t> body(len);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  std::jthread writer([&] {
    EXPECT_TRUE(p.raw->WriteAll(frameHeader(len)));
    EXPECT_TRUE(p.raw->WriteAll(body));
  });
  auto got = p.comm->Read();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == body);
  EXPECT_EQ(got->capacity(), len);
}

TEST(CommLimits, LastWordGivesUpOnAPeerThatStoppedReading) {
  auto p = makePair();
  // Fill the socket: the peer never reads.
  std::vector<uint8_t> chunk(1 << 20, 0x44);
  auto& conn = p.comm->Connection();
  for (;;) {
    conn->SetWriteDeadline(net::Clock::now() + std::chrono::milliseconds(200));
    if (!conn->WriteAll(chunk)) break;
  }
  conn->SetWriteDeadline(net::Clock::time_point{});
  // Larger than whatever room the kernel may still make by growing its buffers.
  auto r = p.comm->SendWithin(std::vector<uint8_t>(16 << 20, 0x45), std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().contains(net::kTimeout)) << r.error().text();
}

}  // namespace
}  // namespace zorv::comm
