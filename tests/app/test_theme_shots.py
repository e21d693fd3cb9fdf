"""The Send, Receive and Settings tabs of the real window in the light, dark and black themes, in
Russian and in Japanese, each with a queue and a received file, photographed into $ZORV_SHOT_DIR
(the pictures in docs/screenshots/ come from here, looked at before they are kept)."""

import os
import subprocess
import sys
import tempfile
import unittest

from zorvtest import ensure_private_netns, write_random
from zorv_windows import Window, new_base, wait_until

SHOTS = os.environ.get("ZORV_SHOT_DIR", tempfile.gettempdir())
THEMES = ("light", "dark", "black")
LANGS = ("ru-RU", "ja-JP")
TABS = (("send", 0), ("receive", 1), ("settings", 3))


class ThemeShots(unittest.TestCase):
    def test_tabs_in_every_theme_and_language(self):
        os.makedirs(SHOTS, exist_ok=True)
        base, clean = new_base("zorv-theme-shots-")
        self.addCleanup(clean)
        src = os.path.join(base, "src")
        os.makedirs(os.path.join(src, "photos"))
        write_random(os.path.join(src, "holiday-video.mp4"), 300000, 1)
        write_random(os.path.join(src, "photos", "harbour.jpg"), 81000, 2)
        paths = [os.path.join(src, "holiday-video.mp4"), os.path.join(src, "photos")]
        for theme in THEMES:
            for lang in LANGS:
                name = "%s-%s" % (theme, lang)
                prefs = {"theme": theme, "lang": lang, "tab": 0, "privacy-accepted": True,
                         "relay-address": "127.0.0.1:1", "accordion": [0, 1, 2, 3]}
                w = Window(base, name, prefs, paths)
                self.addCleanup(w.close)
                recv = os.path.join(w.root, "recv")
                os.makedirs(recv, exist_ok=True)
                write_random(os.path.join(recv, "report.pdf"), 123456, 3)
                wait_until(lambda: "done " + " ".join(paths) in w.output(), "the queue")
                wait_until(lambda: w.ask("fonts") == "1", "the fonts")
                for tab, index in TABS:
                    w.do("tab", str(index))
                    if tab == "send":
                        wait_until(lambda: w.ask("queued") == "1", "the queue's rows")
                    if tab == "receive":
                        wait_until(lambda: w.ask("labels", "recvList") == "report.pdf", "the received file")
                    shot = os.path.join(SHOTS, "%s-%s-%s.png" % (tab, theme, lang))
                    w.do("shot", shot)
                    self.assertGreater(os.path.getsize(shot), 1000, shot)
                w.close()


if __name__ == "__main__":
    ensure_private_netns()
    if not os.environ.get("DISPLAY"):
        sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x800x24", sys.executable] + sys.argv))
    unittest.main()
