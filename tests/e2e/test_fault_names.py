"""Two entries of one transfer that would land on the same local path: the sender refuses such a list
before it shows a code, and a receiver refuses one from a hostile (or older) sender before anything
is written. Either way the error names both entries and the path; nothing is lost in silence."""

import os
import unittest

import test_fault_link as f

PEER = os.environ.get("ZORV_HOSTILE_PEER", "")


class CollidingNamesTest(f.FaultCase):
    def setUp(self):
        super().setUp()
        self.ports = f.free_ports(5)
        self.addr = "127.0.0.1:%d" % self.ports[0]
        self.relay(self.ports)
        self.common = ["--relay", self.addr, "--disable-clipboard"]

    def test_sender_refuses_colliding_names(self):
        src = self.folder("src")
        for d in ("d1", "d2"):
            os.makedirs(os.path.join(src, d))
        cases = [
            # what is sent, what the receiver would have made of both
            (["d1/x", "d2/x"], "x", ["d1/x", "d2/x"]),
            (["x.txt", "x\x01.txt"], "x.txt", ["x.txt", "x\\x01.txt"]),
            (["d1", "d2/d1"], "d1/x", ["d1/x", "d2/d1/x"]),
        ]
        os.makedirs(os.path.join(src, "d2", "d1"))
        for rel in ("d1/x", "d2/x", "x.txt", "x\x01.txt", "d2/d1/x"):
            with open(os.path.join(src, rel), "w") as fh:
                fh.write(rel)
        for n, (names, path, shown) in enumerate(cases):
            with self.subTest(names=names):
                s = self.start(self.common + ["--overwrite", "send", "--code", "51%02d-colliding-names" % n,
                                              "--no-local"] + names, src, "send%d" % n)
                err = self.assert_failed_cleanly(s, "both would be received as '%s'" % path)
                for name in shown:
                    self.assertIn(os.path.join(src, name) + '"', err)
                self.assertNotIn("Code is:", err)

    def test_receiver_refuses_a_colliding_list(self):
        if not PEER:
            self.fail("ZORV_HOSTILE_PEER is not set")
        dst = self.folder("dst")
        code = "5200-colliding-list"
        h = self.start(["--relay", self.addr, "--code", code, "--case", "collide"], self.work, "peer", binary=PEER)
        self.assertTrue(h.wait_for("joined the room"), h.stdout())
        r = self.start(self.common + ["--yes", "--overwrite", code], dst, "recv")
        self.assert_failed_cleanly(
            r, 'refusing the file list: "x.txt" and "x\\x01.txt" would both be written to \'x.txt\'')
        self.assertEqual(h.wait(), 0, h.stdout() + h.stderr())
        self.assertIn("peer error: refusing files", h.stdout())
        self.assertEqual(os.listdir(dst), [], "something was written before the list was refused")


if __name__ == "__main__":
    f.require_binary()
    f.ensure_private_netns()
    unittest.main(verbosity=2)
