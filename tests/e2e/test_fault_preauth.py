"""Before the key exchange a peer is a stranger: a hostile sender (tests/tools/hostile_peer) that
answers a real receiver's key-exchange message with a frame announcing 64 MiB is refused at the
frame's header, and the receiver ends with an error instead of taking the bytes."""

import os
import unittest

import test_fault_link as f

PEER = os.environ.get("ZORV_HOSTILE_PEER", "")


class PreAuthenticationFrameTest(f.FaultCase):
    def test_receiver_refuses_a_huge_frame_before_the_key_exchange(self):
        if not PEER:
            self.fail("ZORV_HOSTILE_PEER is not set")
        _, ports, common = self.relay_on_free_ports()
        code = "8101-large-before-keys"
        peer = self.start(["--relay", "127.0.0.1:%d" % ports[0], "--code", code, "--case", "huge-frame"], self.work,
                          "peer", binary=PEER)
        self.assertTrue(peer.wait_for("joined the room"), peer.stderr())
        dst = self.folder("dst")
        r = self.start(common + ["--yes", code], dst, "recv")
        self.assert_failed_cleanly(r)
        self.assertEqual(peer.wait(), 0, peer.stdout() + peer.stderr())
        self.assertIn("peer refused the frame", peer.stdout())
        self.assertEqual(os.listdir(dst), [])


if __name__ == "__main__":
    f.require_binary()
    f.ensure_private_netns()
    unittest.main(verbosity=2)
