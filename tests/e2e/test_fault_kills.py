"""What a killed or hostile helper leaves behind, with real processes in a private network namespace:
a clipboard helper that cannot reach a display (gone before the code is written to it, or never
finishing) costs the sender nothing but a debug line; a send killed while it zips leaves no archive
under the final name, and the next send of the folder removes its leftover; a sender whose relay is
killed while it waits, and a receiver whose relay is killed while it waits for the sender, say that
the relay connection was lost."""

import os
import signal
import stat
import time
import unittest

import test_fault_link as f

SIGPIPE_BIT = 1 << (signal.SIGPIPE - 1)


def ignored_signals(pid):
    with open("/proc/%d/status" % pid) as st:
        for line in st:
            if line.startswith("SigIgn:"):
                return int(line.split()[1], 16)
    return 0


def tree(root):
    out = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            p = os.path.join(dirpath, name)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = fh.read()
    return out


class KillCase(f.FaultCase):
    def setUp(self):
        super().setUp()
        self.relay_proc, self.ports, _ = self.relay_on_free_ports()
        self.common = ["--relay", "127.0.0.1:%d" % self.ports[0]]
        self.src, self.dst = self.folder("src"), self.folder("dst")


class ClipboardHelperTest(KillCase):
    # Named like the first helper the sender tries, so that it is the one used.
    HELPERS = [
        ("gone before reading", "exec 0<&-\nexit 1\n"),
        ("never finishing", "exec sleep 600\n"),
    ]

    def test_a_broken_helper_costs_only_a_debug_line(self):
        with open(os.path.join(self.src, "note.txt"), "w") as fh:
            fh.write("through a broken clipboard")
        for n, (case, body) in enumerate(self.HELPERS):
            with self.subTest(helper=case):
                bindir = self.folder("bin%d" % n)
                helper = os.path.join(bindir, "wl-copy")
                with open(helper, "w") as fh:
                    fh.write("#!/bin/sh\n" + body)
                os.chmod(helper, stat.S_IRWXU)
                env = dict(self.env, PATH=bindir + os.pathsep + self.env.get("PATH", ""))
                env.pop("DISPLAY", None)
                env.pop("WAYLAND_DISPLAY", None)
                code = "61%02d-broken-clip-board" % n
                s = self.start(self.common + ["--debug", "send", "--code", code, "--no-local", "note.txt"], self.src,
                               "send%d" % n, env=env)
                self.assertTrue(s.wait_for("Code is:"), s.stderr())
                if s.p.poll() is None:
                    self.assertTrue(ignored_signals(s.p.pid) & SIGPIPE_BIT, "SIGPIPE is not ignored")
                dst = self.folder("dst%d" % n)
                r = self.start(self.common + ["--yes", code], dst, "recv%d" % n)
                self.assertEqual(r.wait(), 0, r.stderr() + "\n--- sender:\n" + s.stderr())
                self.assertEqual(s.wait(), 0, s.stderr())
                self.assertEqual(tree(dst), {"note.txt": b"through a broken clipboard"})
                self.assertIn("error copying to clipboard", s.stderr())
                self.assertNotIn("copied to clipboard!", s.stderr())


class KilledZipTest(KillCase):
    def test_killed_zip_leaves_no_archive_and_the_next_send_works(self):
        folder = os.path.join(self.src, "photos")
        os.makedirs(os.path.join(folder, "sub"))
        f.write_random(os.path.join(folder, "big.bin"), 160 * 1024 * 1024, seed=61)
        f.write_random(os.path.join(folder, "sub", "small.bin"), 5000, seed=62)
        s = self.start(self.common + ["send", "--zip", "--code", "6200-killed-while-zipping", "--no-local", "photos"],
                       self.src, "send-killed")
        # Stopped as soon as an archive of any name shows up, then killed: a send killed mid-zip.
        deadline = time.monotonic() + f.HANG
        while not [n for n in os.listdir(self.src) if "photos.zip" in n]:
            self.assertIsNone(s.p.poll(), s.stderr())
            self.assertLess(time.monotonic(), deadline, "no archive appeared")
            time.sleep(0.001)
        s.signal(signal.SIGSTOP)
        self.assertNotIn("Code is:", s.stderr(), "the archive was finished before the kill; make the file larger")
        s.kill()
        self.assertFalse(os.path.exists(os.path.join(self.src, "photos.zip")),
                         "a killed zip left an archive under its final name")

        s = self.start(self.common + ["send", "--zip", "--code", "6201-zipped-after-a-kill", "--no-local", "photos"],
                       self.src, "send")
        self.assertTrue(s.wait_for("Code is:"), s.stderr())
        self.assertEqual([n for n in os.listdir(self.src) if n.startswith(".zorv-zip-")], [],
                         "the killed send's leftover is still there")
        r = self.start(self.common + ["--yes", "6201-zipped-after-a-kill"], self.dst, "recv")
        self.assertEqual(r.wait(), 0, r.stderr())
        self.assertEqual(s.wait(), 0, s.stderr())
        self.assertTrue(f.same_file(os.path.join(folder, "big.bin"), os.path.join(self.dst, "photos", "big.bin")))
        self.assertTrue(f.same_file(os.path.join(folder, "sub", "small.bin"),
                                    os.path.join(self.dst, "photos", "sub", "small.bin")))
        self.assertEqual(sorted(os.listdir(self.src)), ["photos"])

    def test_zip_send_killed_while_waiting_leaves_nothing_in_the_next_ones_way(self):
        folder = os.path.join(self.src, "album")
        os.makedirs(folder)
        f.write_random(os.path.join(folder, "a.bin"), 100000, seed=63)
        s = self.start(self.common + ["send", "--zip", "--code", "6202-killed-while-waiting", "--no-local", "album"],
                       self.src, "send-killed")
        self.assertTrue(s.wait_for("Code is:"), s.stderr())
        s.kill()
        # What the killed send left: its archive and the list that names it for removal.
        self.assertEqual(sorted(os.listdir(self.src)), ["album", "album.zip", "zorv-marked-files.txt"])

        s = self.start(self.common + ["send", "--zip", "--code", "6203-zipped-after-a-wait", "--no-local", "album"],
                       self.src, "send")
        self.assertTrue(s.wait_for("Code is:"), s.stderr())
        r = self.start(self.common + ["--yes", "6203-zipped-after-a-wait"], self.dst, "recv")
        self.assertEqual(r.wait(), 0, r.stderr())
        self.assertEqual(s.wait(), 0, s.stderr())
        self.assertTrue(f.same_file(os.path.join(folder, "a.bin"), os.path.join(self.dst, "album", "a.bin")))
        self.assertEqual(sorted(os.listdir(self.src)), ["album"])

    def test_the_archive_of_a_running_send_is_left_alone(self):
        folder = os.path.join(self.src, "album")
        os.makedirs(folder)
        f.write_random(os.path.join(folder, "a.bin"), 100000, seed=65)
        first = self.start(self.common + ["send", "--zip", "--code", "6205-still-waiting", "--no-local", "album"],
                           self.src, "send-first")
        self.assertTrue(first.wait_for("Code is:"), first.stderr())
        second = self.start(self.common + ["send", "--zip", "--code", "6206-same-folder", "--no-local", "album"],
                            self.src, "send-second")
        self.assert_failed_cleanly(second, "file already exists: album.zip")
        # The first send still has its archive to offer.
        r = self.start(self.common + ["--yes", "6205-still-waiting"], self.dst, "recv")
        self.assertEqual(r.wait(), 0, r.stderr())
        self.assertEqual(first.wait(), 0, first.stderr())
        self.assertTrue(f.same_file(os.path.join(folder, "a.bin"), os.path.join(self.dst, "album", "a.bin")))

    def test_a_zip_of_the_users_own_is_not_replaced(self):
        # Not listed by a run of ours: the user's file, which the send refuses to overwrite.
        folder = os.path.join(self.src, "album")
        os.makedirs(folder)
        f.write_random(os.path.join(folder, "a.bin"), 1000, seed=64)
        with open(os.path.join(self.src, "album.zip"), "wb") as fh:
            fh.write(b"the user's own")
        s = self.start(self.common + ["send", "--zip", "--code", "6204-not-ours-to-remove", "--no-local", "album"],
                       self.src, "send")
        self.assert_failed_cleanly(s, "file already exists: album.zip")
        with open(os.path.join(self.src, "album.zip"), "rb") as fh:
            self.assertEqual(fh.read(), b"the user's own")


class RelayKilledTest(KillCase):
    def test_sender_waiting_on_a_killed_relay_says_the_connection_was_lost(self):
        with open(os.path.join(self.src, "wait.txt"), "w") as fh:
            fh.write("never fetched")
        s = self.start(self.common + ["--disable-clipboard", "--debug", "send", "--code", "6300-relay-goes-away",
                                      "--no-local", "wait.txt"], self.src, "send")
        # In the room and waiting: the relay has sent its banner.
        self.assertTrue(s.wait_for("banner: "), s.stderr())
        self.relay_proc.kill()
        self.assert_failed_cleanly(s, "the relay connection was lost while waiting for the receiver")
        self.assertNotIn("gracefully refusing", s.stderr())

    def test_an_interrupted_sender_ends_without_the_words_of_its_cancellation(self):
        # The user pressed Ctrl+C: status 1, and no "context canceled" to puzzle over.
        with open(os.path.join(self.src, "wait.txt"), "w") as fh:
            fh.write("never fetched")
        s = self.start(self.common + ["--disable-clipboard", "send", "--code", "6302-user-gives-up", "--no-local",
                                      "wait.txt"], self.src, "send")
        self.assertTrue(s.wait_for("Code is:"), s.stderr())
        s.signal(signal.SIGINT)
        self.assertEqual(s.wait(), 1, s.stderr())
        self.assertNotIn("context canceled", s.stderr())
        self.assertNotIn("Sanitizer", s.stderr())

    def test_receiver_waiting_on_a_killed_relay_says_the_connection_was_lost(self):
        # Alone in the room, waiting for a sender that never comes: the relay going away ends that
        # wait with its cause, not with a session that goes on to secure a channel over nothing.
        r = self.start(self.common + ["--disable-clipboard", "--yes", "6301-sender-never-comes"], self.dst, "recv")
        self.assertTrue(r.wait_for("waiting for the sender..."), r.stderr())
        self.relay_proc.kill()
        err = self.assert_failed_cleanly(r, "the relay connection was lost while waiting for the sender",
                                         "check that the relay is running")
        self.assertNotIn("securing channel", err)
        for raw in ("EOF", "connection reset", "broken pipe"):
            self.assertNotIn(raw, err)


if __name__ == "__main__":
    f.require_binary()
    f.ensure_private_netns()
    unittest.main(verbosity=2)
