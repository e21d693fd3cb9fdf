// The peer connection's own life: made and dropped again at once, before its GLib loop thread has
// started to run, it must still come down.
#include <gtest/gtest.h>

#include "webwormhole/peer.hpp"

namespace zorv::wormhole::webwormhole {
namespace {

TEST(Peer, DroppedRightAfterMakingComesDown) {
  // The loop thread usually loses the race to the drop only now and then: many rounds.
  for (int i = 0; i < 300; i++) {
    auto p = Peer::Make({});
    ASSERT_TRUE(p) << p.error().text();
    if (i % 2) (*p)->Close();
  }
}

}  // namespace
}  // namespace zorv::wormhole::webwormhole
