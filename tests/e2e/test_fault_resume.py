"""A partial copy on the receiver, as an interrupted transfer leaves it (full size, the missing chunks
all zero): --overwrite and --yes resume it without asking and fetch only the missing chunks; a copy
that still differs once they came is fetched whole exactly once; a resume declined at the question
ends as an error on both sides, never as "No files transferred." with status 0."""

import os
import re
import unittest

import test_fault_link as f

PEER = os.environ.get("ZORV_HOSTILE_PEER", "")

CHUNK = 32768
SIZE = 40 * CHUNK + 1234  # 41 chunks, the last one short
PRESENT = 15  # chunks the partial copy already holds
MISSING = 41 - PRESENT

# name, the partial copy's present chunks ("right" or "wrong" bytes), receiver flags, its answers,
# the requests the receiver makes, whether both sides succeed
CASES = [
    ("overwrite resumes", "right", ["--overwrite"], None, [("part", MISSING)], True),
    ("overwrite sends a still different copy whole, once", "wrong", ["--overwrite"], None,
     [("part", MISSING), ("all", 41)], True),
    ("yes takes the resume", "right", ["--yes"], None, [("part", MISSING)], True),
    ("a declined resume is an error", "right", [], "\n", [], False),
]


class ResumeTest(f.FaultCase):
    def setUp(self):
        super().setUp()
        # --debug looks up the public address: at a loopback port where nothing answers.
        self.env["ZORV_PUBLIC_IP_URL"] = "http://127.0.0.1:1/"

    def test_partial_copies(self):
        _, _, common = self.relay_on_free_ports()
        src = self.folder("src")
        f.write_random(os.path.join(src, "big.bin"), SIZE, seed=61)
        with open(os.path.join(src, "big.bin"), "rb") as fh:
            head = fh.read(PRESENT * CHUNK)
        for n, (name, present, flags, answers, requests, ok) in enumerate(CASES):
            with self.subTest(name):
                dst = self.folder("dst%d" % n)
                target = os.path.join(dst, "big.bin")
                with open(target, "wb") as fh:
                    fh.write(head if present == "right" else b"\x5a" * len(head))
                    fh.write(bytes(SIZE - len(head)))
                code = "53%02d-partial-copy" % n
                s = self.start(common + ["send", "--code", code, "--no-local", "big.bin"], src, "send%d" % n)
                self.assertTrue(s.wait_for("Code is:"), s.stderr())
                r = self.start(common + ["--debug"] + flags + [code], dst, "recv%d" % n, stdin_text=answers)
                rc_r, rc_s = r.wait(), s.wait()
                err = r.stderr()
                made = [(kind, int(k)) for kind, k in
                        re.findall(r"requesting (all|part) of 'big.bin' \((\d+) chunks\)", err)]
                self.assertEqual(made, requests, err)
                self.assertNotIn("No files transferred", err)
                if ok:
                    self.assertEqual((rc_s, rc_r), (0, 0), err)
                    self.assertTrue(f.same_file(os.path.join(src, "big.bin"), target), err)
                else:
                    self.assertEqual(rc_r, 1, err)
                    self.assertIn("'big.bin' stays incomplete: its resume was declined", err)
                    self.assertEqual(rc_s, 1, s.stderr())
                    self.assertIn("peer error: refusing files", s.stderr())
                if "--yes" in flags:
                    # --yes asks nothing, so no question shows; what it does is said.
                    self.assertIn("Resuming 'big.bin' (%.1f%% already here)\n" % (100 - MISSING * CHUNK / SIZE * 100),
                                  err)
                    self.assertNotIn("(y/N)", err)

    def test_a_copy_that_never_checks_out_is_fetched_whole_once(self):
        # A hostile sender announces a hash that no content has (tests/tools/hostile_peer): the copy
        # is resumed (when partial), then fetched whole once, then refused; never asked for again.
        if not PEER:
            self.fail("ZORV_HOSTILE_PEER is not set")
        _, ports, common = self.relay_on_free_ports()
        for n, (local, requests) in enumerate(((None, ["4 chunks"]),
                                               (b"A" * CHUNK + bytes(100_000 - CHUNK), ["3 chunks", "4 chunks"]))):
            with self.subTest(partial=local is not None):
                dst = self.folder("wrong%d" % n)
                if local is not None:
                    with open(os.path.join(dst, "w.bin"), "wb") as fh:
                        fh.write(local)
                code = "54%02d-wrong-hash" % n
                h = self.start(["--relay", "127.0.0.1:%d" % ports[0], "--code", code, "--case", "wrong-hash"],
                               self.work, "peer%d" % n, binary=PEER)
                self.assertTrue(h.wait_for("joined the room"), h.stdout())
                r = self.start(common + ["--yes", "--overwrite", code], dst, "recvw%d" % n)
                self.assert_failed_cleanly(r, "'w.bin' differs from the sender's file after it was received")
                self.assertEqual(h.wait(), 0, h.stdout() + h.stderr())
                self.assertEqual(re.findall(r"request \d+: (\d+ chunks)", h.stdout()), requests, h.stdout())
                self.assertIn("peer error: refusing files", h.stdout())


if __name__ == "__main__":
    f.require_binary()
    f.ensure_private_netns()
    unittest.main(verbosity=2)
