"""Helpers for the transfer end-to-end tests: a private network namespace, a relay, senders and
receivers as real processes, and tree comparison."""

import base64
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

from zorvtest import Proc, ensure_private_netns, sanitizer_reports, wait_for_port, write_random

TOOL = os.environ.get("ZORV_TRANSFER_TOOL", "")


def tree(root):
    """Every entry under root: relative path -> (kind, mode bits, content for files)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            p = os.path.join(dirpath, d)
            out[os.path.relpath(p, root)] = ("dir", None, None)
        for name in filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            with open(p, "rb") as f:
                data = f.read()
            out[os.path.relpath(p, root)] = ("file", stat.S_IMODE(st.st_mode), data)
    return out


class Relay:
    def __init__(self, ports, password="mirt907"):
        self.ports = ports
        self.proc = Proc([TOOL, "relay", "--host", "127.0.0.1", "--ports", ",".join(map(str, ports)), "--pass",
                          password], cwd="/", name="relay")
        # Each port is a relay of its own, started in no fixed order.
        for port in ports:
            wait_for_port(port, proc=self.proc.p)

    @property
    def address(self):
        return "127.0.0.1:%d" % self.ports[0]

    def close(self):
        self.proc.signal(signal.SIGINT)
        self.proc.wait(30)
        self.proc.close()


# ----------------------------------------------------------------------------------------------
# The tests: files, folders and text through a relay on loopback, resume, a wrong code phrase.

import unittest

CODE = "2345-alpha-bravo-charlie"
BIG = 101 * 1024 * 1024 + 12345  # over 100 MiB and not a whole number of chunks


def make_sample(root):
    os.makedirs(os.path.join(root, "photos", "trip", "deep"))
    os.makedirs(os.path.join(root, "photos", "empty"))
    open(os.path.join(root, "photos", "empty.txt"), "wb").close()
    write_random(os.path.join(root, "photos", "a.bin"), 100_000, seed=2)
    write_random(os.path.join(root, "photos", "trip", "b.bin"), 65_536, seed=3)
    write_random(os.path.join(root, "photos", "trip", "deep", "big.bin"), BIG, seed=4)
    with open(os.path.join(root, "photos", "run.sh"), "w") as f:
        f.write("#!/bin/sh\necho hi\n")
    os.chmod(os.path.join(root, "photos", "run.sh"), 0o750)
    os.chmod(os.path.join(root, "photos", "a.bin"), 0o600)


class TransferTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.relay = Relay([9009, 9010, 9011, 9012, 9013])

    @classmethod
    def tearDownClass(cls):
        cls.relay.close()

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zorv-e2e-")
        self.src = os.path.join(self.work, "src")
        self.dst = os.path.join(self.work, "dst")
        os.makedirs(self.src)
        os.makedirs(self.dst)
        self.procs = []

    def tearDown(self):
        reports = sanitizer_reports(self.procs)
        shutil.rmtree(self.work, ignore_errors=True)
        self.assertEqual(reports, [], "a sanitizer reported a fault")

    def start(self, args, cwd, stdin_text=None, name="proc", tool=None):
        p = Proc([tool or TOOL] + list(args), cwd, name=name, stdin_text=stdin_text)
        self.procs.append(p)
        return p

    def send(self, paths, *extra, code=CODE):
        return self.start(["send", "--code", code, "--relay", self.relay.address, "--no-local"] + list(extra) + paths,
                          self.src, name="send")

    def receive(self, *extra, code=CODE, stdin_text=None):
        return self.start(["receive", "--code", code, "--relay", self.relay.address, "--no-local", "--yes"]
                          + list(extra), self.dst, stdin_text=stdin_text, name="recv")

    def assert_ok(self, *procs):
        for p in procs:
            rc = p.wait()
            self.assertEqual(rc, 0, p.stderr())

    def test_folder_arrives_identical(self):
        make_sample(self.src)
        for extra in ([], ["--no-multi"], ["--zip"]):
            with self.subTest(extra=extra):
                shutil.rmtree(self.dst)
                os.makedirs(self.dst)
                s = self.send(["photos"], *extra)
                r = self.receive(*[x for x in extra if x != "--zip"])
                self.assert_ok(s, r)
                self.assertEqual(tree(os.path.join(self.dst, "photos")), tree(os.path.join(self.src, "photos")))
                if not extra:
                    # The receiver cleans each folder ("photos/trip/" becomes "photos/trip"), so its
                    # bars and folder lines use the part up to the last "/" of the cleaned folder.
                    # Bars are drawn at a pace, so not every file's line shows; each that does has
                    # the name padded to the longest one, on the receiver after a space, and the
                    # last item's line always shows, with the count at its total.
                    names = ("empty.txt", "a.bin", "b.bin", "big.bin", "run.sh")
                    width = max(map(len, names))
                    for proc, lead, total in ((s, "", " 5/5\n"), (r, " ", " 6/6\n")):
                        shown = re.findall(r"\x1b\[2K\r([^\r%]*?) [ \d]{3}% \|", proc.stderr())
                        self.assertTrue(shown, proc.stderr())
                        for d in (d for d in shown if d.strip()):  # an empty folder's bar has none
                            self.assertTrue(d.startswith(lead) and d[len(lead):].rstrip() in names, repr(d))
                            self.assertEqual(len(d), len(lead) + width, repr(d))
                        self.assertIn(total, proc.stderr())
                    self.assertIn("\rphotos/trip/\n", r.stderr())
                    self.assertNotIn("\rphotos/trip/deep/\n", r.stderr())
                if extra == ["--zip"]:
                    self.assertIn("Removing photos.zip", s.stdout())
                    self.assertFalse(os.path.exists(os.path.join(self.src, "photos.zip")))
                    self.assertFalse(os.path.exists(os.path.join(self.dst, "photos.zip")))

    def test_text_arrives_on_stdout(self):
        s = self.start(["send", "--code", CODE, "--relay", self.relay.address, "--no-local", "--text",
                        "hello from the other side"], self.src, name="send")
        r = self.receive()
        self.assert_ok(s, r)
        self.assertIn("hello from the other side", r.stdout())
        self.assertEqual(os.listdir(self.dst), [], "a text message leaves no file")

    def test_resume_after_the_receiver_was_killed(self):
        size = 48 * 1024 * 1024
        write_random(os.path.join(self.src, "big.bin"), size, seed=5)
        chunks = (size + 32767) // 32768
        s = self.send(["big.bin"], "--throttle", "8M")
        r = self.receive()
        target = os.path.join(self.dst, "big.bin")
        # Let roughly half of it arrive, then kill the receiver outright.
        for _ in range(3000):
            if "Receiving (<-" in r.stderr() and os.path.exists(target):
                break
            time.sleep(0.01)
        time.sleep(3)
        r.kill()
        self.assertNotEqual(s.wait(60), 0)
        s = self.send(["big.bin"])
        r = self.receive(stdin_text="y\n")
        self.assert_ok(s, r)
        got = int(r.stderr().rsplit("chunks received: ", 1)[1].split()[0])
        self.assertGreater(got, 0)
        self.assertLess(got, chunks, "only the missing chunks travel again")
        with open(target, "rb") as a, open(os.path.join(self.src, "big.bin"), "rb") as b:
            self.assertTrue(a.read() == b.read(), "resumed file differs")
        # Overwrite resumes without asking: only the chunks found missing travel.
        with open(target, "r+b") as f:
            f.write(b"\0" * (1 << 20))
        s = self.send(["big.bin"])
        r = self.receive("--overwrite")
        self.assert_ok(s, r)
        self.assertIn("chunks received: %d\n" % ((1 << 20) // 32768), r.stderr())

    def test_resume_over_a_wrong_local_copy(self):
        # The local copy has the right size but wrong bytes in its first half: resuming (which --yes
        # takes) fetches only the all-zero second half, so the result still differs and the file
        # is offered whole.
        size = 256 * 1024
        write_random(os.path.join(self.src, "a.bin"), size, seed=9)
        target = os.path.join(self.dst, "a.bin")
        for answers, ok in (("\n", False), ("y\n", True)):
            with self.subTest(answers=answers):
                with open(target, "wb") as f:
                    f.write(b"\x55" * (size // 2) + b"\0" * (size // 2))
                s = self.send(["a.bin"])
                r = self.receive(stdin_text=answers)
                rc_s, rc_r = s.wait(), r.wait()
                with open(target, "rb") as a, open(os.path.join(self.src, "a.bin"), "rb") as b:
                    same = a.read() == b.read()
                self.assertEqual(same, ok, r.stderr())
                if ok:
                    self.assertEqual((rc_s, rc_r), (0, 0), r.stderr())
                else:
                    # Keeping a file that differs from the sender's is never a success.
                    self.assertIn("Skipping", r.stderr())
                    self.assertNotEqual(rc_r, 0, r.stderr())
                    self.assertNotEqual(rc_s, 0, s.stderr())
                    self.assertIn("differs from the sender's file", r.stderr())

    def test_special_cases_end_clearly(self):
        write_random(os.path.join(self.src, "a.bin"), 200_000, seed=8)
        shutil.copy(os.path.join(self.src, "a.bin"), os.path.join(self.dst, "a.bin"))
        with self.subTest("stdout keeps a file that was already there"):
            s = self.send(["a.bin"])
            r = self.receive("--stdout")
            self.assert_ok(s, r)
            self.assertTrue(os.path.exists(os.path.join(self.dst, "a.bin")))
        with self.subTest("a file that changes size after hashing"):
            os.remove(os.path.join(self.dst, "a.bin"))
            s = self.send(["a.bin"])
            for _ in range(3000):
                if "Code is:" in s.stderr():
                    break
                time.sleep(0.01)
            with open(os.path.join(self.src, "a.bin"), "ab") as f:
                f.write(b"more")
            r = self.receive()
            self.assertNotEqual(s.wait(60), 0)
            self.assertNotEqual(r.wait(60), 0)
            self.assertIn("changed size", s.stderr())
            self.assertIn("peer error: refusing files", r.stderr())
            self.assertIn("changed size", r.stderr())
        with self.subTest("the two sides on different curves"):
            s = self.start(["send", "--code", CODE, "--relay", self.relay.address, "--curve", "p384", "a.bin"],
                           self.src, name="send")
            r = self.start(["receive", "--code", CODE, "--relay", self.relay.address, "--yes", "--overwrite",
                            "--curve", "p256"], self.dst, name="recv")
            self.assert_ok(s, r)
        with self.subTest("a relay that offers more data ports than a session can use"):
            ports = list(range(9100, 9117))
            wide = Relay(ports)
            try:
                common = ["--code", CODE, "--relay", wide.address, "--no-local"]
                s = self.start(["send"] + common + ["a.bin"], self.src, name="send")
                r = self.start(["receive", "--yes", "--overwrite"] + common, self.dst, name="recv")
                self.assertNotEqual(s.wait(60), 0)
                self.assertNotEqual(r.wait(60), 0)
                self.assertIn("relay offers 16 data ports", s.stderr())
                self.assertIn("relay offers 16 data ports", r.stderr())
            finally:
                wide.close()
        with self.subTest("local transfers both off and required"):
            s = self.send(["a.bin"], "--local")
            self.assertNotEqual(s.wait(30), 0)
            self.assertIn("no way to reach the receiver", s.stderr())
        with self.subTest("a receiver that only looks on the LAN and finds nobody"):
            r = self.start(["receive", "--code", CODE, "--relay", self.relay.address, "--local", "--yes"], self.dst,
                           name="recv")
            self.assertNotEqual(r.wait(30), 0)
            self.assertIn("could not connect to : found no addresses to connect", r.stderr())

    def test_interrupting_either_side_ends_both(self):
        write_random(os.path.join(self.src, "big.bin"), 64 * 1024 * 1024, seed=6)
        for victim in ("sender", "receiver"):
            with self.subTest(victim=victim):
                # Each run starts afresh: a partial file from the one before would be resumed.
                if os.path.exists(os.path.join(self.dst, "big.bin")):
                    os.remove(os.path.join(self.dst, "big.bin"))
                s = self.send(["big.bin"], "--throttle", "4M")
                r = self.receive("--overwrite")
                for _ in range(3000):
                    if "Receiving (<-" in r.stderr():
                        break
                    time.sleep(0.01)
                time.sleep(1)
                interrupted, peer = (s, r) if victim == "sender" else (r, s)
                interrupted.signal(signal.SIGINT)
                self.assertNotEqual(interrupted.wait(60), 0)
                self.assertNotEqual(peer.wait(60), 0)
                self.assertIn("context canceled", interrupted.stderr())
                self.assertIn("peer error: refusing files", peer.stderr())

    def test_relay_lost_mid_file_ends_with_the_error_on_its_own_line(self):
        write_random(os.path.join(self.src, "big.bin"), 32 * 1024 * 1024, seed=10)
        relay = Relay([9200, 9201, 9202])
        try:
            # The command line itself, which prints the final error.
            cli = os.environ.get("ZORV_BIN") or TOOL
            common = ["--relay", relay.address, "--disable-clipboard"]
            s = self.start(common + ["--throttleUpload", "4M", "send", "--code", CODE, "--no-local", "big.bin"], self.src,
                           name="send", tool=cli)
            r = self.start(common + ["--yes", CODE], self.dst, name="recv", tool=cli)
            for _ in range(3000):
                if "B/s)" in r.stderr() and "B/s)" in s.stderr() or None not in (s.p.poll(), r.p.poll()):
                    break
                time.sleep(0.01)
            self.assertIn("B/s)", r.stderr(), "no progress before the relay went:\n" + s.stderr())
            relay.proc.kill()
        finally:
            relay.close()
        for p in (s, r):
            self.assertNotEqual(p.wait(60), 0)
            last = p.stderr().rstrip("\n").rsplit("\n", 1)[-1]
            # The bar line is redrawn in place; the error must not be glued to its end.
            self.assertNotIn("B/s)", last, p.stderr())

    def test_text_is_coded_on_a_slow_link(self):
        """Where the link is slower than coding, text chunks travel Huffman-coded: the bytes that
        cross loopback (twice, through the relay) stay well below twice the file's size, which is
        what stored chunks would take. The file is larger than the socket buffers take at once, so
        the choice rests on the rate measured, not only on the coded start. The rate is shaped
        only for this test."""
        size = 12 * 1024 * 1024
        with open(os.path.join(self.src, "t.txt"), "wb") as f:
            f.write(base64.encodebytes(random.Random(7).randbytes(size * 3 // 4 + 3))[:size])
        # Socket buffers of a few hundred KiB, as a slow link's bandwidth-delay product asks for:
        # with loopback's own (megabytes at every hop) most of the file would be taken at memory
        # speed before the link's rate showed. This namespace's settings, put back afterwards.
        for key, value in (("net.ipv4.tcp_wmem", "4096 16384 262144"), ("net.ipv4.tcp_rmem", "4096 131072 262144")):
            with open("/proc/sys/" + key.replace(".", "/")) as f:
                old = f.read().strip()
            subprocess.run(["sysctl", "-q", "-w", "%s=%s" % (key, value)], check=True)
            self.addCleanup(subprocess.run, ["sysctl", "-q", "-w", "%s=%s" % (key, old)], check=True)
        subprocess.run(["tc", "qdisc", "add", "dev", "lo", "root", "tbf", "rate", "40mbit", "burst", "256kb",
                        "latency", "100ms"], check=True)
        self.addCleanup(subprocess.run, ["tc", "qdisc", "del", "dev", "lo", "root"], check=True)
        s = self.send(["t.txt"])
        r = self.receive()
        self.assert_ok(s, r)
        stats = subprocess.run(["tc", "-s", "qdisc", "show", "dev", "lo"], check=True, capture_output=True,
                               text=True).stdout
        crossed = int(re.search(r"Sent (\d+) bytes", stats).group(1))
        # A sanitizer build codes at about 1 MB/s, slower than this link: there stored chunks are
        # the right choice, and only the text's arrival is checked.
        if os.environ.get("ZORV_CHECKED_BUILD") != "1":
            self.assertLess(crossed, 1.9 * size, stats)
        with open(os.path.join(self.src, "t.txt"), "rb") as a, open(os.path.join(self.dst, "t.txt"), "rb") as b:
            self.assertTrue(a.read() == b.read(), "received text differs")

    def test_wrong_code_fails_on_both_sides(self):
        write_random(os.path.join(self.src, "a.bin"), 1000)
        s = self.send(["a.bin"], code="3456-alpha-bravo-charlie")
        r = self.receive(code="3456-delta-echo-foxtrot")
        self.assertNotEqual(s.wait(60), 0)
        self.assertNotEqual(r.wait(60), 0)
        self.assertIn("problem with decoding", s.stderr())
        self.assertIn("key exchange failed, most likely because the code phrases differ", r.stderr())
        self.assertEqual(os.listdir(self.dst), [])


if __name__ == "__main__":
    if not TOOL:
        print("ZORV_TRANSFER_TOOL is not set", file=sys.stderr)
        sys.exit(1)
    ensure_private_netns()
    unittest.main(verbosity=2)
