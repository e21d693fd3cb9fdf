"""Two real windows on one X display and a `zorv relay` on 127.0.0.1, in a private network
namespace: the sender's queue of files, a folder and a text arrives byte-identical in the other
window, the share link on the clipboard fills the receiver's code and relay when pasted, a cancel
on either side ends both with their texts, and the staging folder is emptied after success.
Pictures of both windows mid-transfer go to $ZORV_SHOT_DIR."""

import hashlib
import os
import subprocess
import sys
import tempfile
import unittest

from zorvtest import ensure_private_netns, same_file, write_random
from zorv_windows import Relay, Window, link_lines, new_base, wait_until

SHOTS = os.environ.get("ZORV_SHOT_DIR", tempfile.gettempdir())
CODE = "7342-two-windows-meet"
TEXT = "The keys are under the blue flower pot."
BIG = 40 << 20  # at the throttle below the bars move for seconds


def tree(root):
    out = {}
    for d, dirs, files in os.walk(root):
        for n in dirs + files:
            p = os.path.join(d, n)
            out[os.path.relpath(p, root)] = "<dir>" if os.path.isdir(p) else os.path.getsize(p)
    return out


class TwoWindows(unittest.TestCase):
    def setUp(self):
        self.base, clean = new_base("zorv-two-windows-")
        self.addCleanup(clean)
        self.relay = Relay(self.base)
        self.addCleanup(self.relay.close)
        self.src = os.path.join(self.base, "src")
        os.makedirs(os.path.join(self.src, "photos", "beach"))
        write_random(os.path.join(self.src, "big.bin"), BIG, 1)
        write_random(os.path.join(self.src, "notes.txt"), 70000, 2)
        write_random(os.path.join(self.src, "photos", "harbour.jpg"), 810000, 3)
        write_random(os.path.join(self.src, "photos", "beach", "sunset.jpg"), 123456, 4)
        os.makedirs(os.path.join(self.src, "photos", "empty"))
        relay = {"relay-address": self.relay.address, "relay6": "", "relay-ports": self.relay.ports_text,
                 "disable-local": True, "debug-level": "debug"}
        paths = [os.path.join(self.src, n) for n in ("big.bin", "notes.txt", "photos")]
        self.sender = Window(self.base, "sender", dict(relay, tab=0, **{"upload-throttle": "8M"}), paths)
        self.addCleanup(self.sender.close)
        # The receiver starts with another relay: the pasted link must bring the right one.
        self.receiver = Window(self.base, "receiver", dict(relay, tab=1, **{"relay-address": "127.0.0.1:1"}))
        self.addCleanup(self.receiver.close)
        wait_until(lambda: "done " + " ".join(paths) in self.sender.output(), "the queue from the command line")

    def start_transfer(self):
        s, r = self.sender, self.receiver
        s.do("set", "sendCode", CODE)
        s.do("click", "sendButton")
        wait_until(lambda: s.text("sendStatus") == "Have them press the Download now", "the hashes")
        link = wait_until(lambda: s.ask("clip").startswith("https://") and s.ask("clip"), "the share link")
        lines = link_lines(link)
        self.assertEqual(lines[0], CODE)
        self.assertEqual(lines[2], self.relay.address)
        # The X clipboard is the sender's: the receiving window reads it from there, which fails
        # while the sender takes it anew (its monitor and the copy button both put the link there).
        wait_until(lambda: r.ask("clip") == link, "the link on the receiver's side of the clipboard")
        r.do("click", "pasteLinkButton")
        self.assertEqual(r.text("recvCode"), CODE)
        wait_until(lambda: r.prefs().get("relay-address") == self.relay.address, "the pasted relay")
        self.assertEqual(r.prefs().get("relay-ports"), self.relay.ports_text)
        r.do("click", "downloadButton")

    def moving(self, window, name):
        value, top = window.bar(name)
        return window.shown(name) and 0 < value < top

    def test_send_receive_and_cancel_on_either_side(self):
        s, r = self.sender, self.receiver
        s.do("setclip", TEXT)
        s.do("click", "pasteButton")
        item = hashlib.sha256(TEXT.encode()).hexdigest()[:16] + ".txt"
        staging = os.path.join(s.root, "send")
        wait_until(lambda: os.path.exists(os.path.join(staging, item)), "the text item")

        self.start_transfer()
        wait_until(lambda: self.moving(s, "overallBar") and self.moving(r, "recvOverallBar"), "moving bars")
        # The row of the large file moves in both windows (its size is what is left to go).
        wait_until(lambda: 0 < s.row_bar("sendQueue", "big.bin")[0] < BIG, "the sender's row bar")
        wait_until(lambda: 0 < r.row_bar("recvList", "big.bin")[0] < BIG, "the receiver's row bar")
        s.do("shot", os.path.join(SHOTS, "send-tab-sending.png"))
        r.do("shot", os.path.join(SHOTS, "recv-tab-receiving.png"))
        wait_until(lambda: r.text("recvStatus").startswith("Received: ") and r.shown("downloadButton"),
                   "the end of the receive: " + r.text("recvStatus"))
        wait_until(lambda: s.text("sendStatus").startswith("Sent file: ") and s.shown("sendButton"),
                   "the end of the send: " + s.text("sendStatus"))
        got = os.path.join(r.root, "recv")
        want = tree(self.src)
        want[item] = len(TEXT)
        self.assertEqual(tree(got), want)
        for rel, size in want.items():
            if size != "<dir>" and rel != item:
                self.assertTrue(same_file(os.path.join(self.src, rel), os.path.join(got, rel)), rel)
        with open(os.path.join(got, item)) as f:
            self.assertEqual(f.read(), TEXT)
        wait_until(lambda: os.path.isdir(staging) and not os.listdir(staging), "an empty staging folder")

        # Cancel from the sending window.
        os.symlink(os.path.join(self.src, "big.bin"), os.path.join(staging, "big.bin"))
        s.do("tab", "1")
        s.do("tab", "0")  # selecting the tab reloads the queue from the staging folder
        wait_until(lambda: s.ask("labels", "sendQueue") == "big.bin", "the queue: " + s.ask("labels", "sendQueue"))
        r.do("click", "removeAllButton")
        wait_until(lambda: not os.listdir(os.path.join(r.root, "recv")), "an empty receive folder")
        self.start_transfer()
        wait_until(lambda: self.moving(r, "recvOverallBar"), "the receiver's bar")
        s.do("click", "cancelButton")
        wait_until(lambda: s.text("sendStatus") == "send: Receive cancelled.", "the sender's texts: " + s.text("sendStatus"))
        self.assertIn("Send cancelled. big.bin", s.output())
        wait_until(lambda: r.text("recvStatus").startswith("receive: ") and r.shown("downloadButton"),
                   "the receiver's end: " + r.text("recvStatus"))
        self.assertEqual(r.text("recvStatus"), "receive: Send cancelled.")
        self.assertTrue(os.path.exists(os.path.join(staging, "big.bin")), "a cancel keeps the staging folder")

        # Cancel from the receiving window.
        wait_until(lambda: s.shown("sendButton"), "the sender's idle view")
        self.start_transfer()
        wait_until(lambda: self.moving(r, "recvOverallBar"), "the receiver's bar")
        r.do("click", "recvCancelButton")
        wait_until(lambda: r.text("recvStatus") == "receive: Send cancelled." and r.shown("downloadButton"),
                   "the receiver's texts: " + r.text("recvStatus"))
        self.assertIn("Receive cancelled. big.bin", r.output())
        wait_until(lambda: s.text("sendStatus") == "send: Receive cancelled." and s.shown("sendButton"),
                   "the sender's end: " + s.text("sendStatus"))


if __name__ == "__main__":
    ensure_private_netns()
    if not os.environ.get("DISPLAY"):
        sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x800x24", sys.executable] + sys.argv))
    unittest.main()
