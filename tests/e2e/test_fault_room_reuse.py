"""A room whose first client has just left is no partner for the next one: a sender started again at
once with its code, a receiver started just after its sender quit, and a sender whose code shares
its first four characters (its room) with the one that left all wait in a fresh room, and the
transfer with the partner that then comes completes. The relay notices a departed client's end of
stream itself: one that has sent its end but still takes the relay's keep-alives (a small client of
the test) leaves its room just as dead."""

import os
import signal
import unittest

import test_fault_link as f

HOSTILE = os.environ.get("ZORV_HOSTILE_PEER", "")


class RoomReuseTest(f.FaultCase):
    # name, the code of the client that leaves and how it leaves, the newcomer's role and code
    CASES = [
        ("a sender started again at once", "sender", "3151-same-code-again", "sender", "3151-same-code-again"),
        ("a receiver just after its sender quit", "sender", "3152-same-code-again", "receiver", "3152-same-code-again"),
        ("a code with the same first characters", "sender", "3153-other-words-here", "sender", "3153-same-code-again"),
        ("after a client that sent its end of stream", "half-closed", "3154-same-code-again", "sender",
         "3154-same-code-again"),
        ("a receiver after a client that sent its end", "half-closed", "3155-same-code-again", "receiver",
         "3155-same-code-again"),
    ]

    def test_a_newcomer_after_a_departed_first_client_waits_in_a_fresh_room(self):
        relay, ports, common = self.relay_on_free_ports()
        address = "127.0.0.1:%d" % ports[0]
        for n, (name, leaver, code1, newcomer, code2) in enumerate(self.CASES):
            with self.subTest(name):
                src, dst = self.folder("src%d" % n), self.folder("dst%d" % n)
                with open(os.path.join(src, "x.txt"), "w") as fh:
                    fh.write("case %d: %s" % (n, name))
                if leaver == "sender":
                    first = self.start(common + ["--debug", "send", "--code", code1, "--no-local", "x.txt"], src,
                                       "first%d" % n)
                    # In the room: the relay has answered the handshake.
                    self.assertTrue(first.wait_for("banner: "), first.stderr())
                    first.signal(signal.SIGINT)
                    first.wait()
                else:
                    first = self.start(["--relay", address, "--code", code1, "--case", "leave"], src,
                                       "first%d" % n, binary=HOSTILE)
                    self.assertTrue(first.wait_for("left the room"), first.stdout())
                if newcomer == "sender":
                    s = self.start(common + ["--debug", "send", "--code", code2, "--no-local", "x.txt"], src,
                                   "send%d" % n)
                    self.assertTrue(s.wait_for("banner: "), s.stderr())
                    r = self.start(common + ["--yes", code2], dst, "recv%d" % n)
                else:
                    r = self.start(common + ["--yes", code2], dst, "recv%d" % n)
                    # Alone in a room: the relay's keep-alives reach it.
                    self.assertTrue(r.wait_for("waiting for the sender..."), r.stderr())
                    s = self.start(common + ["send", "--code", code2, "--no-local", "x.txt"], src, "send%d" % n)
                self.assertEqual(s.wait(), 0, s.stderr())
                self.assertEqual(r.wait(), 0, r.stderr())
                with open(os.path.join(dst, "x.txt")) as fh:
                    self.assertEqual(fh.read(), "case %d: %s" % (n, name))
                if leaver == "half-closed":
                    # Its room was deleted, its connection closed.
                    self.assertEqual(first.wait(), 0, first.stdout())


if __name__ == "__main__":
    f.require_binary()
    if not HOSTILE:
        raise SystemExit("FAIL: ZORV_HOSTILE_PEER is not set")
    f.ensure_private_netns()
    unittest.main(verbosity=2)
