// The end of a piped pair: one client leaves while the other is still writing, as at the end of
// every transfer (the receiver's last "finished" to a sender that has gone). The relay notes it,
// but never as an error.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "relay_fixture.hpp"

namespace zorv::tcp {
namespace {

using namespace testing;

TEST(RelayPipeEnd, ClientLeavingWhileThePartnerWritesIsNoError) {
  LogCapture logs;
  TestRelay relay("pass");
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::string room = "leaving-" + std::to_string(round);
    auto a = ConnectToTCPServer(relay.Address(), "pass", room);
    ASSERT_TRUE(a.error) << a.error.error().text();
    auto b = ConnectToTCPServer(relay.Address(), "pass", room);
    ASSERT_TRUE(b.error) << b.error.error().text();
    ExpectPiped(a.comm, b.comm);
    std::atomic<bool> flooding{true};
    std::jthread flood([&] {
      std::string chunk(16384, 'f');
      while (b.comm->Send(chunk)) {
      }
      flooding = false;
    });
    // Some of the flood has reached the first client: the copy towards it is busy.
    ASSERT_TRUE(ReadData(a.comm));
    a.comm->Close();
    flood.join();
    EXPECT_FALSE(flooding);
    ASSERT_TRUE(logs.WaitFor("deleting room: " + room));
  }
  EXPECT_FALSE(logs.Has("[error]"));
  EXPECT_TRUE(relay.Stop());
}

}  // namespace
}  // namespace zorv::tcp
