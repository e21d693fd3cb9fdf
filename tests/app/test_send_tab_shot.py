"""The real binary under Xvfb with three files, a folder and a text in its send queue: the Send tab
is photographed in the default and in the grey theme (to $ZORV_SHOT_DIR), its queue checked in the
log, and the window closed again."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from zorvtest import HANG, ensure_private_netns

ZORV = os.environ.get("ZORV_BIN", "zorv")
X11 = os.environ.get("X11_WINDOW", "x11_window")
SHOTS = os.environ.get("ZORV_SHOT_DIR", tempfile.gettempdir())
TEXT = b"The keys are under the blue flower pot."


def x11(*args):
    return subprocess.run([X11, *args], check=True, capture_output=True, text=True, timeout=HANG).stdout.strip()


class SendTabShot(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="zorv-sendtab-")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.root = os.path.join(self.base, "data", "zorv")
        os.makedirs(os.path.join(self.root, "send"))
        os.makedirs(os.path.join(self.base, "home"))
        self.env = dict(os.environ, HOME=os.path.join(self.base, "home"), XDG_DATA_HOME=os.path.join(self.base, "data"),
                        XDG_CONFIG_HOME=os.path.join(self.base, "config"), XDG_RUNTIME_DIR=self.base,
                        ZORV_CONFIG_DIR=os.path.join(self.base, "zorvconfig"), LOGGER="debug", LANG="C.UTF-8")
        self.env.pop("QT_QPA_PLATFORM", None)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env.pop("ZORV_SECRET", None)
        src = os.path.join(self.base, "src")
        self.paths = []
        for name, size in (("holiday-notes.txt", 2300), ("budget-2026.ods", 48000), ("song.ogg", 3100000)):
            p = os.path.join(src, name)
            os.makedirs(src, exist_ok=True)
            with open(p, "wb") as f:
                f.write(os.urandom(size))
            self.paths.append(p)
        folder = os.path.join(src, "photos")
        os.makedirs(os.path.join(folder, "beach"))
        for rel, size in (("harbour.jpg", 810000), ("beach/sunset.jpg", 1200000)):
            with open(os.path.join(folder, rel), "wb") as f:
                f.write(os.urandom(size))
        self.paths.append(folder)
        # A pasted text as the Send tab leaves it in the staging folder.
        item = hashlib.sha256(TEXT).hexdigest()[:16] + ".txt"
        with open(os.path.join(self.root, "send", item), "wb") as f:
            f.write(TEXT)

    def output(self, path):
        # Read through a file of its own: seeking the child's stdout would move its write offset.
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")

    def shoot(self, theme, shot):
        with open(os.path.join(self.root, "preferences.json"), "w") as f:
            json.dump({"theme": theme, "tab": 0, "secret": "4213-orbit-canvas-lemon"}, f)
        log = os.path.join(self.base, "out-" + theme)
        out = open(log, "ab")
        self.addCleanup(out.close)
        p = subprocess.Popen([ZORV, *self.paths], cwd=self.base, env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        wid = x11("wait", "vantrel", str(HANG))
        # The command-line task logs "done" once every path is linked and the queue rebuilt.
        deadline = time.monotonic() + HANG
        while "done " + " ".join(self.paths) not in self.output(log):
            self.assertLess(time.monotonic(), deadline, self.output(log))
            time.sleep(0.05)
        for p_ in self.paths:
            self.assertTrue(os.path.islink(os.path.join(self.root, "send", os.path.basename(p_))), p_)
        time.sleep(0.5)  # the rows' posted layout and paint; a picture, not a check
        x11("shot", wid, os.path.join(SHOTS, shot))
        while "CloseIntercept" not in self.output(log):
            self.assertLess(time.monotonic(), deadline, self.output(log))
            x11("close", wid)
            for _ in range(100):
                if "CloseIntercept" in self.output(log):
                    break
                time.sleep(0.05)
        self.assertEqual(p.wait(timeout=HANG), 0)
        # The staging links go with nothing else: the sources stay.
        for p_ in self.paths:
            self.assertTrue(os.path.exists(p_))

    def test_default_theme(self):
        self.shoot("system", "send-tab-default.png")

    def test_grey_theme(self):
        self.shoot("grey", "send-tab-grey.png")


if __name__ == "__main__":
    ensure_private_netns()
    if not os.environ.get("DISPLAY"):
        sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x800x24", sys.executable] + sys.argv))
    unittest.main()
