/*
 * Pins the tunnel's frame layout byte by byte: one type byte, an 8-byte big-endian id, a 4-byte
 * big-endian payload length, then the payload. A table feeds hand-written records to Decode and
 * checks either the exact error or the decoded fields, including which check comes first when
 * several would fail. A round trip then runs Encode into Decode and looks at single header bytes,
 * so an error made alike in both directions would still show. The address checks need no traffic,
 * as the text is built from the connection id.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/tunnel.hpp"

namespace zorv::wormhole::tunnel {
namespace {

// Takes ints so that values such as 0xff and 'a' can be mixed in one list; the iterator
// constructor converts each to a byte without a narrowing error.
std::vector<uint8_t> bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

TEST(Frame, DecodeTable) {
  struct Case {
    std::string name;
    std::vector<uint8_t> record;
    std::string err;  // empty: decodes
    FrameType type = FrameType::Open;
    uint64_t id = 0;
    std::string payload;
  };
  // The needed size is the 13-byte header plus the stated length: 13 + 7 = 20 with 15 present. For
  // the huge length it is 13 + 4294967295 = 4294967308, which no longer fits 32 bits, so the sum
  // must be made in a wider type. Bytes after the stated length are dropped: with length 1, "xyz"
  // decodes to "x".
  const std::vector<Case> cases = {
      {"twelve bytes", std::vector<uint8_t>(12, 2), "tunnel: message too short: 12", FrameType::Open, 0, ""},
      {"empty", {}, "tunnel: message too short: 0", FrameType::Open, 0, ""},
      {"length beyond record", bytes({2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7, 'a', 'b'}),
       "tunnel: incomplete message: have 15, need 20", FrameType::Open, 0, ""},
      // The length check comes first, so a huge stated length of a bad type reads as incomplete.
      {"huge length", bytes({9, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff}),
       "tunnel: incomplete message: have 13, need 4294967308", FrameType::Open, 0, ""},
      {"type 0", bytes({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "tunnel: unknown message type: 0x00", FrameType::Open, 0, ""},
      {"type 4", bytes({4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "tunnel: unknown message type: 0x04", FrameType::Open, 0, ""},
      {"type 0xff", bytes({0xff, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), "tunnel: unknown message type: 0xff", FrameType::Open, 0, ""},
      {"open", bytes({1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 2, 'h', 'i'}), "", FrameType::Open, 5, "hi"},
      {"trailing bytes ignored", bytes({2, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 1, 'x', 'y', 'z'}), "",
       FrameType::Data, 0x0102030405060708ull, "x"},
      {"close", bytes({3, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0}), "", FrameType::Close, 9, ""},
  };
  for (const auto& c : cases) {
    auto f = Decode(c.record);
    if (!c.err.empty()) {
      ASSERT_FALSE(f) << c.name;
      EXPECT_EQ(f.error().text(), c.err) << c.name;
      // An error row has no frame to inspect, so the field checks are skipped.
      continue;
    }
    ASSERT_TRUE(f) << c.name << ": " << f.error().text();
    EXPECT_EQ(f->type, c.type) << c.name;
    EXPECT_EQ(f->id, c.id) << c.name;
    EXPECT_EQ(std::string(f->payload.begin(), f->payload.end()), c.payload) << c.name;
  }
}

TEST(Frame, EncodeRoundTrip) {
  std::vector<uint8_t> payload(32 * 1024, 0xab);
  auto rec = Encode(FrameType::Data, 0x1122334455667788ull, payload);
  // The record is exactly header plus payload, with no padding or trailer.
  ASSERT_EQ(rec.size(), 13 + payload.size());
  EXPECT_EQ(rec[0], 2);
  // The id fills bytes 1 to 8 with its highest byte first, so 0x11 leads and 0x88 ends it. The
  // length follows in bytes 9 to 12, which puts its 0x80 at index 11.
  EXPECT_EQ(rec[1], 0x11);
  EXPECT_EQ(rec[8], 0x88);
  EXPECT_EQ(rec[11], 0x80);  // 32768 = 0x00008000
  auto f = Decode(rec);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->id, 0x1122334455667788ull);
  EXPECT_EQ(f->payload, payload);
}

TEST(Frame, Addresses) {
  EXPECT_EQ(TunnelAddr{5}.String(), "tunnel:5");
  EXPECT_EQ(TunnelAddr::Network(), "tunnel");
  // Both ends of a connection report the same address, made from the id 5; a listener has no id of
  // its own and reports 0.
  TunnelConn c(5, {});
  EXPECT_EQ(c.LocalAddr(), "tunnel:5");
  EXPECT_EQ(c.RemoteAddr(), "tunnel:5");
  TunnelListener l({});
  EXPECT_EQ(l.Addr().String(), "tunnel:0");
}

}  // namespace
}  // namespace zorv::wormhole::tunnel
