// Known answers of the key exchange (construction in wormhole/webwormhole/cpace.cpp), recorded
// from fixed scalars so that a change to any step of it shows, and the signalling URL rules.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "webwormhole/cpace.hpp"
#include "webwormhole/signal.hpp"

namespace zorv::wormhole::webwormhole {
namespace {

// Two lowercase digits a byte, so 0x0a gives "0a" and a failed comparison prints text that can be
// held against the recorded answers.
std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t x : b) out += fmt::format("{:02x}", x);
  return out;
}

// Only byte 0 is set and the rest stay zero, which makes the scalar fixed and the recorded answers
// repeatable.
cpace::Scalar small(uint8_t v) {
  cpace::Scalar s{};
  s[0] = v;
  return s;
}

TEST(CPace, KnownAnswers) {
  const std::vector<uint8_t> pass = {0x12, 0x34};
  auto a = cpace::Initiator::StartWith(pass, small(3));
  ASSERT_TRUE(a);
  auto b = cpace::RespondWith(pass, a->Message(), small(7));
  ASSERT_TRUE(b);
  auto key = a->Finish(b->message);
  ASSERT_TRUE(key);
  // Equal keys show that the two sides agree with each other; a change made to both sides alike
  // would pass here and is caught only by the recorded hex below.
  EXPECT_EQ(hex(*key), hex(b->key));
  // The 34 bytes are a length byte 0x20 (32), the 32 bytes of the point and a closing 0x00.
  EXPECT_EQ(a->Message().size(), 34u);
  EXPECT_EQ(hex(a->Message()), "206604e01e9b042ec317bf1fe59fb2d71e3ad2acbe4f3a6b934d204129d86ea54c00");
  EXPECT_EQ(hex(b->message), "208c2ae35b98e688e87edf8dcedfd3ce137be17d2ff3aa28d2eb63b3ed7f8ca44500");
  EXPECT_EQ(hex(*key), "c23fba822f4738f7a93972f3e193691a3a3750904ae3c824d7f731d0be6cb55b");
  EXPECT_EQ(cpace::Base64URL(a->Message()), "IGYE4B6bBC7DF78f5Z-y1x460qy-Tzprk00gQSnYbqVMAA==");
}

TEST(CPace, RandomRunsAgreeOnlyOnTheSamePassword) {
  const std::vector<uint8_t> pass = {1, 2}, other = {1, 3};
  auto a = cpace::Initiator::Start(pass);
  ASSERT_TRUE(a);
  auto same = cpace::Respond(pass, a->Message());
  auto diff = cpace::Respond(other, a->Message());
  ASSERT_TRUE(same && diff);
  EXPECT_EQ(hex(*a->Finish(same->message)), hex(same->key));
  // A wrong password is no error in the exchange: Respond and Finish both succeed, and only the
  // differing keys show it.
  EXPECT_NE(hex(*a->Finish(diff->message)), hex(diff->key));
  // Two runs with one password still give fresh keys.
  auto a2 = cpace::Initiator::Start(pass);
  EXPECT_NE(hex(a2->Message()), hex(a->Message()));
}

TEST(CPace, MalformedMessagesAreBadKey) {
  auto a = cpace::Initiator::Start(std::vector<uint8_t>{9, 9});
  ASSERT_TRUE(a);
  std::vector<uint8_t> identity(34, 0);  // the neutral element's encoding
  identity[0] = 32;
  // The framing stays right, 32 in front and 0 at the end, so the refusal has to come from the 32
  // bytes of 0xff themselves.
  std::vector<uint8_t> notPoint(34, 0xff);
  notPoint[0] = 32;
  notPoint[33] = 0;
  std::vector<uint8_t> withAD = a->Message();
  // The closing 0 becomes 1 and one byte follows, so the lengths still add up but the message
  // carries extra data, which is refused too.
  withAD.back() = 1;
  withAD.push_back('x');
  // The last two are one byte short and empty. Both sides must refuse each message with the same
  // text.
  for (const auto& m : {identity, notPoint, withAD, std::vector<uint8_t>(33, 0), std::vector<uint8_t>{}}) {
    auto k = a->Finish(m);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().text(), "bad key");
    auto r = cpace::Respond(std::vector<uint8_t>{9, 9}, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bad key");
  }
}

TEST(CPace, Base64URLWithPadding) {
  // The first three bytes split into the 6-bit values 62, 63, 63, 62, which are exactly the two
  // characters where the URL alphabet differs; the single byte left over forces "==".
  const std::vector<uint8_t> data = {0xfb, 0xff, 0xfe, 0x01};
  EXPECT_EQ(cpace::Base64URL(data), "-__-AQ==");
  auto back = cpace::FromBase64URL("-__-AQ==");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  // Refused in turn: the standard alphabet's "+" and "/", missing padding, and text after the
  // padding.
  EXPECT_FALSE(cpace::FromBase64URL("+//+AQ=="));
  EXPECT_FALSE(cpace::FromBase64URL("-__-AQ"));
  EXPECT_FALSE(cpace::FromBase64URL("-__-AQ==x"));
}

TEST(SignalURL, Rules) {
  struct Case {
    std::string server, slot, want;
  };
  // An unknown scheme falls to wss, not ws. The slot is put straight after the path and before the
  // query, with a "/" added only when the path is empty, so "/sig" and "42" give "/sig42".
  const std::vector<Case> cases = {
      {"http://example.test", "", "ws://example.test"},
      {"ws://example.test:8000/", "", "ws://example.test:8000/"},
      {"https://example.test/", "", "wss://example.test/"},
      {"wss://example.test/", "", "wss://example.test/"},
      {"gopher://example.test/", "", "wss://example.test/"},
      {"http://example.test", "42", "ws://example.test/42"},
      {"http://example.test/", "42", "ws://example.test/42"},
      {"https://example.test/sig", "42", "wss://example.test/sig42"},
      {"https://example.test/sig/?x=1", "7", "wss://example.test/sig/7?x=1"},
  };
  for (const auto& c : cases) {
    auto u = SignalURL(c.server, c.slot);
    ASSERT_TRUE(u) << c.server;
    EXPECT_EQ(*u, c.want) << c.server << " " << c.slot;
  }
  EXPECT_FALSE(SignalURL("no scheme"));
}

}  // namespace
}  // namespace zorv::wormhole::webwormhole
