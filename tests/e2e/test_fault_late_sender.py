"""A receiver waits for a sender for as long as it takes, with real processes in a private network
namespace: one that starts long after it, and one that first hashes a large folder. (Its own file,
so that the long wait runs beside the other tests.)"""

import os
import time
import unittest

import test_fault_link as f
import test_fault_session as fs


class LateSenderTest(fs.SessionCase):
    def test_receiver_waits_for_a_sender_that_starts_late(self):
        f.write_random(os.path.join(self.src, "late.bin"), 3 * 1024 * 1024 + 5, seed=31)
        code = "5101-late-comer-waits"
        r = self.receive(code, self.dst)
        self.assertTrue(r.wait_for("connecting..."), r.stderr())
        # Alone in the room, it says what it waits for.
        self.assertTrue(r.wait_for("waiting for the sender..."), r.stderr())
        # The receiver sits alone in the room well past any bound of its address exchange.
        end = time.monotonic() + 75
        while time.monotonic() < end:
            self.assertIsNone(r.p.poll(), "the receiver gave up waiting:\n" + r.stderr())
            time.sleep(0.5)
        s = self.send(code, ["late.bin"], fs.LOCAL_RELAY)
        self.assert_success(r, s)
        self.assertTrue(f.same_file(os.path.join(self.src, "late.bin"), os.path.join(self.dst, "late.bin")))
        self.assertNotIn("invalid JSON", r.stderr())

    def test_receiver_waits_for_a_sender_that_hashes_a_large_folder_first(self):
        # A large (sparse) file under a slow hash keeps the sender busy before it joins the room; the
        # receiver already has it, so only the small file travels.
        folder = os.path.join(self.src, "tree")
        os.makedirs(folder)
        with open(os.path.join(folder, "huge.img"), "wb") as fh:
            fh.truncate(2 << 30)
        f.write_random(os.path.join(folder, "small.bin"), 200 * 1024 + 1, seed=32)
        os.makedirs(os.path.join(self.dst, "tree"))
        with open(os.path.join(self.dst, "tree", "huge.img"), "wb") as fh:
            fh.truncate(2 << 30)
        code = "5102-slow-hash-waits"
        s = self.send(code, ["tree"], fs.LOCAL_RELAY + ["--hash", "md5"])
        r = self.receive(code, self.dst)
        # Both sides hash the large file, which on a loaded machine takes a while.
        for p in (r, s):
            self.assertEqual(p.wait(timeout=5 * f.HANG), 0, p.stderr())
        self.assertTrue(f.same_file(os.path.join(folder, "small.bin"), os.path.join(self.dst, "tree", "small.bin")))


if __name__ == "__main__":
    f.require_binary()
    f.ensure_private_netns()
    unittest.main(verbosity=2)
