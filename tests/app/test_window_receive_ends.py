"""How a transfer between real windows ends, as the user sees it on both sides: a receiver that fails
tells the sender why, the file it stopped in can be removed at once and never saved, a receive cut
off by closing the window resumes and its bars count what was already there, and a send of
thousands of files names the same end on both sides."""

import os
import subprocess

from zorvtest import write_random
from zorv_windows import wait_until
from window_case import CODE, WindowCase, geom, main


def iter_zero_blocks(path, block=32768):
    """The offsets of the all-zero blocks of a file: what a resume asks for again."""
    with open(path, "rb") as f:
        offset = 0
        while True:
            data = f.read(block)
            if not data:
                return
            if not data.strip(b"\0"):
                yield offset
            offset += len(data)


def held(path, size):
    """What a partial file holds, as a resume counts it."""
    return size - 32768 * sum(1 for _ in iter_zero_blocks(path))


class ReceiveEnds(WindowCase):
    def assert_incomplete_row(self, r, name):
        """The row of a file a receive stopped in: its real bar, remove but no save, at once."""
        self.assertEqual(r.ask("rowshown", "recvList", "recvRemove " + name), "1")
        self.assertEqual(r.ask("rowshown", "recvList", "recvSave " + name), "0")
        value, top = r.row_bar("recvList", name)
        self.assertLess(value, top)

    def quarter_received(self, seed):
        """A sender and a receiving window a quarter into a throttled 16 MiB big.bin."""
        big = os.path.join(self.src, "big.bin")
        size = 16 << 20
        write_random(big, size, seed)
        self.prefs["upload-throttle"] = "2M"  # eight seconds for the whole file
        s = self.window("sender", 0, [big])
        r = self.window("receiver", 1)
        self.start_send(s, CODE)
        r.do("set", "recvCode", CODE)
        r.do("click", "downloadButton")
        wait_until(lambda: r.bar("recvOverallBar")[0] > size // 4, "a quarter received")
        return s, r, size

    def test_a_receiver_that_fails_tells_the_sender_why(self):
        # A long name makes long status texts: they end with an ellipsis inside the windows, which
        # keep their size, and nothing below the status moves.
        big = os.path.join(self.src, "a-file-with-a-name-too-long-for-one-line-" + "y" * 60 + ".bin")
        name = os.path.basename(big)
        write_random(big, 12 << 20, 5)
        # A receiving window whose disk fills up; a command-line receiver in a read-only folder (a
        # window refuses to start a receive there).
        cases = (("a full disk", "size=4m", "No space left on device"),
                 ("a read-only folder", "ro,size=1m", "Read-only file system"))
        for n, (what, options, cause) in enumerate(cases):
            with self.subTest(what):
                s = self.window("sender%d" % n, 0, [big])
                idle = {w: geom(s, w) for w in ("sendCode", "sendButton")}
                code = "734%d-receiver-fails-here" % n
                self.start_send(s, code)
                running = geom(s, "cancelButton")
                if n == 0:
                    r = self.window("receiver%d" % n, 1)
                    self.small_disk(os.path.join(r.root, "recv"), options)
                    r.do("set", "recvCode", code)
                    r.do("click", "downloadButton")
                    wait_until(lambda: r.shown("downloadButton") and r.text("recvStatus").startswith("receive: "),
                               "the receiver's end: " + r.text("recvStatus"))
                    self.assertIn(cause, r.text("recvStatus"))
                    self.assertEqual(r.ask("size"), "350 700")
                    # What the full disk holds can be removed at once, which frees the space.
                    wait_until(lambda: r.ask("labels", "recvList") == name, "the partial file's row")
                    self.assert_incomplete_row(r, name)
                    r.do("rowclick", "recvList", "recvRemove " + name)
                    wait_until(lambda: r.ask("labels", "recvList") == "", "the removed row")
                    self.assertEqual(os.listdir(os.path.join(r.root, "recv")), [])
                else:
                    folder = os.path.join(self.base, "read-only")
                    self.small_disk(folder, options)
                    receiver = self.cli(["--yes", code], subprocess.DEVNULL, cwd=folder)
                    wait_until(lambda: receiver.poll() is not None, "the command-line receiver")
                    self.assertNotEqual(receiver.returncode, 0)
                wait_until(lambda: s.shown("sendButton"), "the sender's end")
                status = s.text("sendStatus")
                self.assertTrue(status.startswith("send: the receiver stopped: "), status)
                self.assertIn(cause, status)
                self.assertEqual(s.ask("tooltip", "sendStatus"), status)
                self.assertEqual(s.ask("size"), "350 700")
                self.assertEqual(running[1], idle["sendButton"][1], "Cancel lies where Send was")
                for w, at in idle.items():
                    self.assertEqual(geom(s, w), at, w)

    def test_a_cancelled_receive_leaves_a_row_to_remove(self):
        s, r, size = self.quarter_received(7)
        r.do("click", "recvCancelButton")
        wait_until(lambda: r.shown("downloadButton") and r.ask("enabled", "downloadButton") == "1", "the receiver's end")
        wait_until(lambda: s.shown("sendButton"), "the sender's end")
        partial = os.path.join(r.root, "recv", "big.bin")
        wait_until(lambda: r.ask("labels", "recvList") == "big.bin", "the partial file's row")
        self.assert_incomplete_row(r, "big.bin")
        self.assertGreater(r.row_bar("recvList", "big.bin")[0], 0)
        r.do("rowclick", "recvList", "recvRemove big.bin")
        wait_until(lambda: r.ask("labels", "recvList") == "", "the removed row")
        self.assertFalse(os.path.exists(partial))

    def test_a_receive_cut_off_by_closing_the_window_resumes(self):
        s, r, size = self.quarter_received(6)
        r.restart()  # the user closes the window in the middle of the receive, and opens it again
        wait_until(lambda: s.shown("sendButton"), "the sender's end: " + s.text("sendStatus"))
        self.assertEqual(s.text("sendStatus"), "send: Receive cancelled.")
        partial = os.path.join(r.root, "recv", "big.bin")
        had = held(partial, size)
        self.assertGreater(had, size // 4)
        # The partial file stays for a resume, listed as incomplete with what it holds: no save,
        # no full bar, no empty one.
        wait_until(lambda: r.ask("labels", "recvList") == "big.bin", "the partial file's row")
        self.assert_incomplete_row(r, "big.bin")
        wait_until(lambda: r.row_bar("recvList", "big.bin") == (had, size),
                   "the partial row's bar: %s of %d" % (r.row_bar("recvList", "big.bin"), had))

        # Sent again, only what is missing comes, and both sides' bars count what was there.
        s.do("click", "sendButton")
        wait_until(lambda: s.text("sendStatus") == "Have them press the Download now", "the hashes")
        r.do("set", "recvCode", CODE)
        r.do("click", "downloadButton")
        for w, bar in ((r, "recvOverallBar"), (s, "overallBar")):
            self.assertGreaterEqual(self.first_moving_value(w, bar), had - (1 << 20), bar)
        wait_until(lambda: r.text("recvStatus") == "Received: big.bin" and r.shown("downloadButton"),
                   "the end of the receive: " + r.text("recvStatus"))
        with open(os.path.join(self.src, "big.bin"), "rb") as a, open(partial, "rb") as b:
            self.assertEqual(a.read(), b.read())
        # A whole transfer ends with full bars, left in view.
        wait_until(lambda: s.text("sendStatus") == "Sent file: big.bin", "the sender's end: " + s.text("sendStatus"))
        for w, bar in ((r, "recvOverallBar"), (s, "overallBar")):
            self.assertTrue(w.shown(bar), bar)
            value, top = w.bar(bar)
            self.assertEqual(value, top, bar)
        self.assertEqual(r.ask("rowshown", "recvList", "recvSave big.bin"), "1")
        self.assertEqual(r.prefs().get("DeleteFile", ""), "")

    def test_a_send_of_thousands_of_files_names_one_end_on_both_sides(self):
        folder = os.path.join(self.src, "many")
        os.makedirs(folder)
        count = 2000
        for i in range(count):
            with open(os.path.join(folder, "f%04d.txt" % i), "w") as f:
                f.write("file %d\n" % i)
        s = self.window("sender", 0, [folder])
        r = self.window("receiver", 1)
        self.start_send(s, CODE)
        r.do("set", "recvCode", CODE)
        r.do("click", "downloadButton")
        wait_until(lambda: r.text("recvStatus").startswith("Received: ") and r.shown("downloadButton"),
                   "the end of the receive: " + r.text("recvStatus"), timeout=300)
        wait_until(lambda: s.text("sendStatus").startswith("Sent file: "), "the sender's end: " + s.text("sendStatus"))
        sent, received = s.text("sendStatus")[len("Sent file: "):], r.text("recvStatus")[len("Received: "):]
        self.assertEqual(sent, received)
        suffix = "(%d/%d)" % (count, count)
        self.assertTrue(sent.endswith(suffix), sent)
        last = sent[:-len(suffix)]
        self.assertTrue(os.path.isfile(os.path.join(r.root, "recv", last)), last)
        self.assertEqual(len(os.listdir(os.path.join(r.root, "recv", "many"))), count)


if __name__ == "__main__":
    main(mount=True)  # small disks for the receiver
