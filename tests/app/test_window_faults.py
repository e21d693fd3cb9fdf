"""Real `zorv` windows driven as a user drives them, against a `zorv relay` and command-line peers
on 127.0.0.1 in a private network namespace: what the user sees and keeps must be what happened (a
received standard input is listed, the copy button copies the share link, a removed queue row stays
removed, an unwritable data folder is told, revoking the privacy consent still writes its lines to
the debug file). The longer cases live in test_window_*.py beside it, each a ctest of its own."""

import os

from zorvtest import write_random
from zorv_windows import link_lines, wait_until
from window_case import CODE, WindowCase, main


class WindowFaults(WindowCase):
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

    def test_an_unwritable_data_folder_is_told_at_start(self):
        blocker = os.path.join(self.base, "not-a-folder")
        with open(blocker, "w") as f:
            f.write("x")
        w = self.window("unwritable", 0, env_over={"XDG_DATA_HOME": blocker})
        wait_until(lambda: w.text("toastText").startswith("Cannot write to " + os.path.join(blocker, "zorv")),
                   "the toast: " + w.text("toastText"))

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
    main()
