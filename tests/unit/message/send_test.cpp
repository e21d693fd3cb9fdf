/*
 * Sends messages over a real loopback connection and decodes what the other end receives, with and
 * without a key, then checks that Send reports both an encoding failure and a closed connection.
 */
#include "comm/comm.hpp"
#include "message/message.hpp"

#include <gtest/gtest.h>

#include "net/net.hpp"

namespace zorv::message {
namespace {

// Both ends of a loopback connection, framed.
std::pair<comm::CommPtr, comm::CommPtr> wire() {
  // Port 0 lets the system choose a free port, which Addr reports. The connection waits in the
  // listener's queue until Accept, so one thread can do both.
  auto l = net::Listen("127.0.0.1:0").value();
  auto a = comm::NewConnection(l->Addr()).value();
  auto b = comm::New(l->Accept().value());
  return {a, b};
}

TEST(MessageSend, FramesArriveDecodable) {
  auto [a, b] = wire();
  const Key key = std::vector<uint8_t>(32, 7);
  const Message cases[] = {{.Type = "pake", .Bytes = {1, 2}, .Bytes2 = {'p', '2', '5', '6'}},
                           {.Type = "finished"},
                           {.Type = "fileinfo", .Message = std::string(100000, 'f'), .Num = 1}};
  for (const Key& k : {Key{}, key}) {
    for (const auto& m : cases) {
      ASSERT_TRUE(Send(*a, k, m)) << m.Type;
      auto payload = b->Receive().value();
      EXPECT_EQ(Decode(k, payload).value(), m);
    }
  }
}

TEST(MessageSend, ReportsEitherStep) {
  auto [a, b] = wire();
  auto badKey = Send(*a, Key{std::vector<uint8_t>(3)}, {.Type = "x"});
  ASSERT_FALSE(badKey);
  EXPECT_TRUE(badKey.error().contains("invalid key size 3"));

  a->Close();
  EXPECT_FALSE(Send(*a, std::nullopt, {.Type = "x"}));
}

}  // namespace
}  // namespace zorv::message
