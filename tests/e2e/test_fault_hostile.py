"""A hostile peer (tests/tools/hostile_peer) against a real zorv: every refused case ends with a
clear error on the real side (status 1, not a signal), the hostile peer hears "refusing files" (or
sees the receiver leave), and nothing is written outside the receive folder."""

import os
import shutil
import sys
import unittest

import test_fault_link as f

PEER = os.environ.get("ZORV_HOSTILE_PEER", "")

# The hostile peer as the sender, against `zorv --yes CODE`: case, the receiver's error.
AS_SENDER = [
    ("dotdot-name", "filename must be a local path: '../escaped.txt'"),
    ("dotdot-folder", "filename must be a local path: '../escaped.txt'"),
    ("absolute", "filename cannot be an absolute path: '"),
    ("ssh", "invalid path detected: '.ssh/'"),
    ("marked", "filename is reserved: 'zorv-marked-files.txt'"),
    ("windows", "filename must be a local path: 'AUX.txt'"),
    ("link-escape", "filename leads through a symbolic link out of the destination: 'out/escaped.txt'"),
    ("chunk", "chunk at offset 32768 of 100 bytes lies beyond the 1000 bytes of 'small.bin'"),
    ("ports", "relay offers 16 data ports, more than the 15 a session can use"),
]

# The hostile peer as the receiver, against `zorv send`: case, the sender's error.
AS_RECEIVER = [
    ("index", "requested file index 7 is outside the list of 1 files"),
    ("ranges", "bad chunk range list"),
]


class HostilePeerTest(f.FaultCase):
    def setUp(self):
        super().setUp()
        if not PEER:
            self.fail("ZORV_HOSTILE_PEER is not set")
        self.ports = f.free_ports(6)
        self.addr = "127.0.0.1:%d" % self.ports[0]
        self.relay(self.ports[:5])
        self.common = ["--relay", self.addr, "--disable-clipboard"]
        # The receive folder sits in a parent that must stay as it is; "outside" is where the
        # escaping names point.
        self.parent = self.folder("parent")
        self.outside = os.path.join(self.parent, "outside")
        os.makedirs(self.outside)
        with open(os.path.join(self.outside, "keep.txt"), "w") as fh:
            fh.write("untouched")
        self.dst = os.path.join(self.parent, "dst")

    def peer(self, case, code, name):
        return self.start(["--relay", self.addr, "--code", code, "--case", case, "--outside", self.outside,
                           "--wide-port", str(self.ports[5])], self.work, name, binary=PEER)

    def test_refused_as_sender(self):
        for n, (case, text) in enumerate(AS_SENDER):
            with self.subTest(case=case):
                shutil.rmtree(self.dst, ignore_errors=True)
                os.makedirs(self.dst)
                before = f.snapshot(self.parent, skip=self.dst)
                code = "48%02d-hostile-sender" % n
                h = self.peer(case, code, "peer-" + case)
                self.assertTrue(h.wait_for("joined the room"), h.stdout())
                r = self.start(self.common + ["--yes", code], self.dst, "recv-" + case)
                self.assert_failed_cleanly(r, text)
                self.assertEqual(h.wait(), 0, h.stdout() + h.stderr())
                expected = "receiver left the room" if case == "ports" else "peer error: refusing files"
                self.assertIn(expected, h.stdout())
                self.assertEqual(f.snapshot(self.parent, skip=self.dst), before, "a file landed outside")
                self.assertFalse(os.path.lexists(os.path.join(self.parent, "escaped.txt")))

    def test_sender_giving_up_leaves_only_what_was_asked_for(self):
        # The receiver makes the next file ready while it asks for one; a file made that way and
        # never asked for must not stay behind when the sender gives up.
        os.makedirs(self.dst)
        code = "4899-hostile-gives-up"
        h = self.peer("gives-up", code, "peer-gives-up")
        self.assertTrue(h.wait_for("joined the room"), h.stdout())
        r = self.start(self.common + ["--yes", code], self.dst, "recv-gives-up")
        self.assert_failed_cleanly(r, "peer error: refusing files")
        self.assertEqual(h.wait(), 0, h.stdout() + h.stderr())
        self.assertIn("second request for file 1", h.stdout())
        # The first arrived whole; the second was asked for and stays as a partial file (its
        # chunks zero) for a resume; the third was never asked for.
        self.assertEqual(sorted(os.listdir(self.dst)), ["one.bin", "two.bin"])
        with open(os.path.join(self.dst, "one.bin"), "rb") as fh:
            self.assertEqual(fh.read(), b"B" * 1000)

    def test_refused_as_receiver(self):
        src = self.folder("src")
        f.write_random(os.path.join(src, "a.bin"), 100_000, seed=41)
        for n, (case, text) in enumerate(AS_RECEIVER):
            with self.subTest(case=case):
                code = "49%02d-hostile-receiver" % n
                s = self.start(self.common + ["send", "--code", code, "--no-local", "a.bin"], src, "send-" + case)
                self.assertTrue(s.wait_for("Code is:"), s.stderr())
                h = self.peer(case, code, "peer-" + case)
                self.assert_failed_cleanly(s, text)
                self.assertEqual(h.wait(), 0, h.stdout() + h.stderr())
                self.assertIn("peer error: refusing files", h.stdout())


if __name__ == "__main__":
    f.require_binary()
    f.ensure_private_netns()
    unittest.main(verbosity=2)
