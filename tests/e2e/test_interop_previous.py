"""Transfers between this build's engine and a previous one's, both ways, through a relay on
loopback: peers of an older build must still understand this one. Both ends are the command-line
test tool; the previous one comes from ZORV_PREVIOUS_TOOL (build it with
tests/e2e/build_previous_engine.sh); without it the tests are skipped."""

import base64
import os
import random
import shutil
import sys
import tempfile
import unittest

from zorvtest import Proc, ensure_private_netns, sanitizer_reports, wait_for_port, write_random

NEW = os.environ.get("ZORV_TRANSFER_TOOL", "")
OLD = os.environ.get("ZORV_PREVIOUS_TOOL", "")
PORTS = [9009, 9010, 9011, 9012, 9013]
CHUNK = 32768
PASSWORD = "interop-pass"


def tree(root):
    """Relative path -> file content (None for a folder)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            out[os.path.relpath(os.path.join(dirpath, d), root)] = None
        for name in filenames:
            with open(os.path.join(dirpath, name), "rb") as f:
                out[os.path.relpath(os.path.join(dirpath, name), root)] = f.read()
    return out


def make_folder(root):
    """Sizes around the chunk size, an empty file and folder, and enough small files that the
    per-file requests follow each other quickly."""
    top = os.path.join(root, "stuff")
    os.makedirs(os.path.join(top, "empty"))
    os.makedirs(os.path.join(top, "many"))
    open(os.path.join(top, "zero.bin"), "wb").close()
    for i, size in enumerate([1, 4096, CHUNK, CHUNK + 1, 200_000, 3 * 1024 * 1024 + 7]):
        write_random(os.path.join(top, "f%d.bin" % i), size, seed=10 + i)
    for i in range(300):
        write_random(os.path.join(top, "many", "s%03d.txt" % i), 100 + i * 13, seed=1000 + i)
    # Text, whose chunks go Huffman-coded at the start of a session and stored once loopback has
    # proved faster than coding (a previous receiver must read both); the largest is followed by
    # the receiver's hash thread.
    for i, size in enumerate([5000, 3 * CHUNK + 11, 17 * 1024 * 1024 + 3]):
        rng = random.Random(50 + i)
        with open(os.path.join(top, "t%d.txt" % i), "wb") as f:
            f.write(base64.encodebytes(rng.randbytes(size * 3 // 4 + 3))[:size])


@unittest.skipUnless(OLD, "ZORV_PREVIOUS_TOOL is not set")
class InteropTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zorv-e2e-interop-")
        self.src = os.path.join(self.work, "src")
        self.dst = os.path.join(self.work, "dst")
        for d in (self.src, self.dst):
            os.makedirs(d)
        self.procs = []
        self.relay = None

    def tearDown(self):
        if self.relay:
            self.relay.kill()
        reports = sanitizer_reports(self.procs)
        shutil.rmtree(self.work, ignore_errors=True)
        self.assertEqual(reports, [], "a sanitizer reported a fault")

    def start(self, args, cwd, name):
        p = Proc(args, cwd, name=name)
        self.procs.append(p)
        return p

    def transfer(self, sender, receiver, paths, code, send_args=()):
        """One transfer through a relay of the sender's build; both ends must succeed."""
        if self.relay:
            self.relay.kill()
        self.relay = self.start([sender, "relay", "--host", "127.0.0.1", "--ports", ",".join(map(str, PORTS)),
                                 "--pass", PASSWORD], "/", "relay")
        for port in PORTS:
            wait_for_port(port, proc=self.relay.p)
        common = ["--code", code, "--relay", "127.0.0.1:%d" % PORTS[0], "--pass", PASSWORD, "--no-local"]
        s = self.start([sender, "send"] + common + list(send_args) + paths, self.src, "send")
        r = self.start([receiver, "receive"] + common + ["--yes"], self.dst, "recv")
        for p in (s, r):
            self.assertEqual(p.wait(), 0, "%s:\n%s" % (" ".join(p.p.args[:1] + p.p.args[-3:]), p.stderr()))
        return s, r

    def both_ways(self):
        return [("old to new", OLD, NEW), ("new to old", NEW, OLD)]

    def fresh_dst(self):
        shutil.rmtree(self.dst)
        os.makedirs(self.dst)

    def test_folder_and_zip(self):
        make_folder(self.src)
        want = tree(self.src)
        for how, sender, receiver in self.both_ways():
            for extra in ([], ["--zip"]):
                with self.subTest(how=how, extra=extra):
                    self.fresh_dst()
                    self.transfer(sender, receiver, ["stuff"], "4123-ocean-violin-parade", extra)
                    self.assertEqual(tree(self.dst), want)

    def test_resume(self):
        """The receiver holds the file with some chunks still zero: only those come, and the hash
        of the result (taken as they land) must match the sender's."""
        size = 40 * CHUNK + 555
        path = os.path.join(self.src, "big.bin")
        write_random(path, size, seed=5)
        with open(path, "rb") as f:
            data = f.read()
        for how, sender, receiver in self.both_ways():
            with self.subTest(how=how):
                partial = bytearray(data)
                for k in (0, 3, 4, 5, 17, 40):
                    end = min(size, (k + 1) * CHUNK)
                    partial[k * CHUNK:end] = bytes(end - k * CHUNK)
                self.fresh_dst()
                with open(os.path.join(self.dst, "big.bin"), "wb") as f:
                    f.write(partial)
                _, r = self.transfer(sender, receiver, ["big.bin"], "4124-ocean-violin-parade")
                self.assertIn("Resume", r.stderr())
                with open(os.path.join(self.dst, "big.bin"), "rb") as f:
                    self.assertTrue(f.read() == data, "resumed file differs")

if __name__ == "__main__":
    if not NEW:
        print("ZORV_TRANSFER_TOOL is not set", file=sys.stderr)
        sys.exit(1)
    ensure_private_netns()
    unittest.main(verbosity=2)
