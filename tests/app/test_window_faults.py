"""Real `zorv` windows driven as a user drives them, against a `zorv relay` and command-line peers
on 127.0.0.1 in a private network (and mount) namespace: what the user sees and keeps must be what
happened (a received standard input is listed, the copy button copies the share link, a removed
queue row stays removed, a language change waits for the running send, an unwritable data folder
is told, revoking the privacy consent still writes its lines to the debug file, a receiver that
fails tells the sender why, a receive cut off by closing the window resumes and its bars count
what was already there)."""

import os
import subprocess
import sys
import unittest

from zorvtest import ensure_private_netns, write_random
from zorv_windows import ZORV, Relay, Window, link_lines, new_base, wait_until

CODE = "7342-window-faults-meet"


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


class WindowFaults(unittest.TestCase):
    def setUp(self):
        self.base, clean = new_base("zorv-window-faults-")
        self.addCleanup(clean)
        self.relay = Relay(self.base)
        self.addCleanup(self.relay.close)
        self.prefs = {"relay-address": self.relay.address, "relay6": "", "relay-ports": self.relay.ports_text,
                      "disable-local": True, "debug-level": "debug", "privacy-accepted": True}
        self.src = os.path.join(self.base, "src")
        os.makedirs(self.src)

    def window(self, name, tab, paths=(), env_over=None):
        w = Window(self.base, name, dict(self.prefs, tab=tab), paths, env_over)
        self.addCleanup(w.close)
        if paths:
            wait_until(lambda: "done " + " ".join(paths) in w.output(), "the queue from the command line")
        return w

    def cli(self, args, stdin, cwd=None):
        """A command-line peer with a home of its own (and its working folder there, unless given)."""
        home = os.path.join(self.base, "cli")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        for key in ("ZORV_SECRET", "ZORV_RELAY", "ZORV_PASS", "ZORV_CONFIG_DIR"):
            env.pop(key, None)
        out = open(os.path.join(self.base, "cli.out"), "ab")
        self.addCleanup(out.close)
        proc = subprocess.Popen([ZORV, "--relay", self.relay.address, *args], cwd=cwd or home, env=env, stdin=stdin,
                                stdout=out, stderr=subprocess.STDOUT)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        self.addCleanup(stop)
        return proc

    def test_standard_input_from_the_command_line_is_listed(self):
        r = self.window("receiver", 1)
        data = os.path.join(self.src, "piped.bin")
        write_random(data, 50000, 7)
        with open(data, "rb") as f:
            sender = self.cli(["send", "--no-local", "--code", CODE], f)
        r.do("set", "recvCode", CODE)
        r.do("click", "downloadButton")
        wait_until(lambda: sender.poll() is not None, "the command-line sender")
        wait_until(lambda: r.text("recvStatus").startswith("Received: ") and r.shown("downloadButton"),
                   "the end of the receive: " + r.text("recvStatus"))
        labels = wait_until(lambda: r.ask("labels", "recvList"), "the received list")
        self.assertTrue(labels.startswith("zorv-stdin-"), labels)
        with open(data, "rb") as a, open(os.path.join(r.root, "recv", labels), "rb") as b:
            self.assertEqual(a.read(), b.read())
        value, top = r.row_bar("recvList", labels)
        self.assertEqual(value, top)

    def test_copy_button_copies_the_share_link(self):
        path = os.path.join(self.src, "a.txt")
        write_random(path, 1000, 1)
        s = self.window("sender", 0, [path])
        s.do("set", "sendCode", CODE)
        s.do("setclip", "nothing yet")
        s.do("click", "copyCodeButton")
        link = wait_until(lambda: s.ask("clip").startswith("https://") and s.ask("clip"), "a share link")
        lines = link_lines(link)
        self.assertEqual(lines[0], CODE)
        self.assertEqual(lines[2], self.relay.address)

    def test_the_window_keeps_its_size(self):
        long_name = os.path.join(self.src, "a-very-long-name-" + "x" * 180 + ".bin")
        write_random(long_name, 1000, 4)
        s = self.window("sender", 0, [long_name])
        s.do("tab", "1")
        s.do("tab", "0")
        wait_until(lambda: s.ask("queued") == "1", "the queue")
        self.assertEqual(s.ask("size").split()[0], "350")
        s.do("tab", "1")
        self.assertEqual(s.ask("size").split()[0], "350")

    def test_a_removed_queue_row_stays_removed(self):
        paths = []
        for name in ("a.txt", "b.txt"):
            paths.append(os.path.join(self.src, name))
            write_random(paths[-1], 1000, len(paths))
        s = self.window("sender", 0, paths)
        wait_until(lambda: s.ask("labels", "sendQueue") == "a.txt|b.txt", "the queue: " + s.ask("labels", "sendQueue"))
        s.do("rowclick", "sendQueue", "rowButton a.txt")
        wait_until(lambda: s.ask("labels", "sendQueue") == "b.txt", "the row's removal")
        for tab in ("1", "0"):  # selecting the tab reloads the queue from the staging folder
            s.do("tab", tab)
        wait_until(lambda: s.ask("queued") == "1", "the reloaded queue")
        self.assertEqual(s.ask("labels", "sendQueue"), "b.txt")
        self.assertEqual(sorted(os.listdir(os.path.join(s.root, "send"))), ["b.txt"])
        self.assertTrue(os.path.exists(paths[0]), "the user's own file stays")

    def test_a_language_change_during_a_send_waits_for_its_end(self):
        big = os.path.join(self.src, "big.bin")
        write_random(big, 24 << 20, 3)
        # About 25 s of sending: the language change must land while it runs, and under load a
        # window's rebuild alone has taken ten.
        self.prefs["upload-throttle"] = "1M"
        s = self.window("sender", 0, [big])
        s.do("set", "sendCode", CODE)
        s.do("click", "sendButton")
        wait_until(lambda: s.text("sendStatus") == "Have them press the Download now", "the hashes")
        receiver = self.cli(["--yes", "--overwrite", CODE], subprocess.DEVNULL)
        wait_until(lambda: 0 < s.bar("overallBar")[0] < s.bar("overallBar")[1], "the moving bar")
        s.do("tab", "3")
        s.do("choose", "settings-lang", "ja-JP")
        # The running send keeps its widgets: Cancel, the bar, no second Send.
        s.do("tab", "0")
        self.assertTrue(s.shown("cancelButton"), s.text("sendStatus") + "\n" + s.output()[-3000:])
        self.assertTrue(s.shown("overallBar"))
        self.assertFalse(s.shown("sendButton"))
        wait_until(lambda: receiver.poll() is not None, "the command-line receiver")
        self.assertEqual(receiver.returncode, 0)
        wait_until(lambda: s.shown("sendButton"), "the end of the send")
        with open(big, "rb") as a, open(os.path.join(self.base, "cli", "big.bin"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        # Then the window takes the new language.
        wait_until(lambda: s.text("downloadButton") not in ("Download", "missing"), "the rebuilt window")

    def test_an_unwritable_data_folder_is_told_at_start(self):
        blocker = os.path.join(self.base, "not-a-folder")
        with open(blocker, "w") as f:
            f.write("x")
        w = self.window("unwritable", 0, env_over={"XDG_DATA_HOME": blocker})
        wait_until(lambda: w.text("toastText").startswith("Cannot write to " + os.path.join(blocker, "zorv")),
                   "the toast: " + w.text("toastText"))

    def test_different_codes_get_a_hint_on_both_sides(self):
        path = os.path.join(self.src, "a.txt")
        write_random(path, 1000, 1)
        s = self.window("sender", 0, [path])
        r = self.window("receiver", 1)
        s.do("set", "sendCode", CODE)
        s.do("click", "sendButton")
        wait_until(lambda: s.text("sendStatus") == "Have them press the Download now", "the hashes")
        # Another room (a one-time code of another minute does that too): nobody ever comes.
        r.do("set", "recvCode", "8123-nobody-else-here")
        r.do("click", "downloadButton")
        hint = "Still waiting for the other side: the codes most likely differ"
        wait_until(lambda: r.text("recvStatus").startswith(hint), "the receiver's hint", timeout=120)
        wait_until(lambda: s.text("sendStatus").startswith(hint), "the sender's hint", timeout=120)
        self.assertTrue(s.shown("cancelButton"))

    def start_send(self, s, code):
        s.do("set", "sendCode", code)
        s.do("click", "sendButton")
        wait_until(lambda: s.text("sendStatus") == "Have them press the Download now", "the hashes")

    def first_moving_value(self, w, bar):
        """The first value above 0 that the bar shows (polled as fast as the driver answers)."""
        return wait_until(lambda: w.shown(bar) and w.bar(bar)[0] > 0 and w.bar(bar)[0], "the moving " + bar, step=0)

    def small_disk(self, folder, options):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", folder], check=False)

    def test_a_receiver_that_fails_tells_the_sender_why(self):
        # A long name makes long status texts: they wrap inside the windows, which keep their width.
        big = os.path.join(self.src, "a-file-with-a-name-too-long-for-one-line-" + "y" * 60 + ".bin")
        write_random(big, 12 << 20, 5)
        # A receiving window whose disk fills up; a command-line receiver in a read-only folder (a
        # window refuses to start a receive there).
        cases = (("a full disk", "size=4m", "No space left on device"),
                 ("a read-only folder", "ro,size=1m", "Read-only file system"))
        for n, (what, options, cause) in enumerate(cases):
            with self.subTest(what):
                s = self.window("sender%d" % n, 0, [big])
                code = "734%d-receiver-fails-here" % n
                self.start_send(s, code)
                if n == 0:
                    r = self.window("receiver%d" % n, 1)
                    self.small_disk(os.path.join(r.root, "recv"), options)
                    r.do("set", "recvCode", code)
                    r.do("click", "downloadButton")
                    wait_until(lambda: r.shown("downloadButton") and r.text("recvStatus").startswith("receive: "),
                               "the receiver's end: " + r.text("recvStatus"))
                    self.assertIn(cause, r.text("recvStatus"))
                    self.assertEqual(r.ask("size").split()[0], "350")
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
                self.assertEqual(s.ask("size").split()[0], "350")

    def test_a_receive_cut_off_by_closing_the_window_resumes(self):
        big = os.path.join(self.src, "big.bin")
        size = 16 << 20
        write_random(big, size, 6)
        self.prefs["upload-throttle"] = "2M"  # eight seconds for the whole file
        s = self.window("sender", 0, [big])
        r = self.window("receiver", 1)
        self.start_send(s, CODE)
        r.do("set", "recvCode", CODE)
        r.do("click", "downloadButton")
        wait_until(lambda: r.bar("recvOverallBar")[0] > size // 4, "a quarter received")
        r.restart()  # the user closes the window in the middle of the receive, and opens it again
        wait_until(lambda: s.shown("sendButton"), "the sender's end: " + s.text("sendStatus"))
        self.assertEqual(s.text("sendStatus"), "send: Receive cancelled.")
        partial = os.path.join(r.root, "recv", "big.bin")
        had = size - 32768 * sum(1 for _ in iter_zero_blocks(partial))
        self.assertGreater(had, size // 4)
        # The partial file stays for a resume, listed as incomplete: no save, no full bar.
        wait_until(lambda: r.ask("labels", "recvList") == "big.bin", "the partial file's row")
        self.assertEqual(r.ask("rowshown", "recvList", "recvSave big.bin"), "0")
        self.assertEqual(r.ask("rowshown", "recvList", "recvRemove big.bin"), "1")
        value, top = r.row_bar("recvList", "big.bin")
        self.assertLess(value, top)

        # Sent again, only what is missing comes, and both sides' bars count what was there.
        s.do("click", "sendButton")
        wait_until(lambda: s.text("sendStatus") == "Have them press the Download now", "the hashes")
        r.do("set", "recvCode", CODE)
        r.do("click", "downloadButton")
        for w, bar in ((r, "recvOverallBar"), (s, "overallBar")):
            self.assertGreaterEqual(self.first_moving_value(w, bar), had - (1 << 20), bar)
        wait_until(lambda: r.text("recvStatus") == "Received: big.bin" and r.shown("downloadButton"),
                   "the end of the receive: " + r.text("recvStatus"))
        with open(big, "rb") as a, open(partial, "rb") as b:
            self.assertEqual(a.read(), b.read())
        # A whole transfer ends with full bars, left in view.
        wait_until(lambda: s.text("sendStatus") == "Sent file: big.bin", "the sender's end: " + s.text("sendStatus"))
        for w, bar in ((r, "recvOverallBar"), (s, "overallBar")):
            self.assertTrue(w.shown(bar), bar)
            value, top = w.bar(bar)
            self.assertEqual(value, top, bar)
        self.assertEqual(r.ask("rowshown", "recvList", "recvSave big.bin"), "1")
        self.assertEqual(r.prefs().get("DeleteFile", ""), "")

    def test_revoking_the_consent_writes_its_lines_to_the_debug_file(self):
        w = self.window("revoker", 4, env_over={"ZORV_DEBUG": "1"})
        w.do("click", "privacyCheck")
        wait_until(lambda: w.shown("privacyCancel"), "the consent dialog")
        w.conn.sendall(b"click privacyCancel\n")  # the window ends without answering
        w.proc.wait(timeout=60)
        with open(os.path.join(w.root, "zorvdebuglog.txt"), errors="replace") as f:
            self.assertIn("privacy consent revoked", f.read())
        self.assertFalse(os.path.exists(os.path.join(w.root, "preferences.json")))


if __name__ == "__main__":
    ensure_private_netns(extra=["-m"])  # a mount namespace too: small disks for the receiver
    if not os.environ.get("DISPLAY"):
        sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x800x24", sys.executable] + sys.argv))
    unittest.main()
