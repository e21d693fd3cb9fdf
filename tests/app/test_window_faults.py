"""Real `zorv` windows driven as a user drives them, against a `zorv relay` and command-line peers
on 127.0.0.1 in a private network namespace: what the user sees and keeps must be what happened
(a received standard input is listed, the copy button copies the share link, a removed queue row
stays removed, a language change waits for the running send, an unwritable data folder is told,
revoking the privacy consent still writes its lines to the debug file)."""

import os
import subprocess
import sys
import unittest

from zorvtest import ensure_private_netns, write_random
from zorv_windows import ZORV, Relay, Window, link_lines, new_base, wait_until

CODE = "7342-window-faults-meet"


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

    def cli(self, args, stdin):
        """A command-line peer with a home of its own."""
        home = os.path.join(self.base, "cli")
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"))
        for key in ("ZORV_SECRET", "ZORV_RELAY", "ZORV_PASS", "ZORV_CONFIG_DIR"):
            env.pop(key, None)
        out = open(os.path.join(self.base, "cli.out"), "ab")
        self.addCleanup(out.close)
        proc = subprocess.Popen([ZORV, "--relay", self.relay.address, *args], cwd=home, env=env, stdin=stdin,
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
        write_random(big, 40 << 20, 3)
        self.prefs["upload-throttle"] = "4M"  # ten seconds of sending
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
        self.assertTrue(s.shown("cancelButton"))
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
    ensure_private_netns()
    if not os.environ.get("DISPLAY"):
        sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x800x24", sys.executable] + sys.argv))
    unittest.main()
