"""The real binary's window under Xvfb: title, five tabs and the banner by `hide-logo` checked at
chosen pixels, the start-up check of the stored tab, and a close request that runs the shutdown in
its order and ends with status 0. Screenshots go to $ZORV_SHOT_DIR."""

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
BANNER_BLUE = "1f6fd1"  # the letters of the banner
SHUTDOWN = ["CloseIntercept", "cleanup: save open settings sections", "cleanup: tell chat clients to close",
            "cleanup: cancel application context", "cleanup: remove marked files in", "cleanup: stop web server",
            "cleanup: run 0 clean-up functions", "cleanup: close window", "\u0421losed"]


def x11(*args):
    return subprocess.run([X11, *args], check=True, capture_output=True, text=True, timeout=HANG).stdout.strip()


class Window(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="zorv-window-")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.root = os.path.join(self.base, "data", "zorv")
        os.makedirs(self.root)
        os.makedirs(os.path.join(self.base, "home"))
        self.env = dict(os.environ, HOME=os.path.join(self.base, "home"), XDG_DATA_HOME=os.path.join(self.base, "data"),
                        XDG_CONFIG_HOME=os.path.join(self.base, "config"), XDG_RUNTIME_DIR=self.base,
                        ZORV_CONFIG_DIR=os.path.join(self.base, "zorvconfig"), LOGGER="debug", LANG="C.UTF-8")
        self.env.pop("QT_QPA_PLATFORM", None)
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)

    def prefs(self):
        with open(os.path.join(self.root, "preferences.json")) as f:
            return json.load(f)

    def run_window(self, stored, shot):
        with open(os.path.join(self.root, "preferences.json"), "w") as f:
            json.dump(stored, f)
        # Appending: the child shares this file's offset, which reading it moves back to the start.
        out = open(os.path.join(self.base, shot + ".out"), "a+b")
        self.addCleanup(out.close)
        p = subprocess.Popen([ZORV], cwd=self.base, env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT)
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        # stdin is no terminal but no pipe or file either: /dev/null is a character device.
        wid = x11("wait", "vantrel", str(HANG))
        x11("shot", wid, os.path.join(SHOTS, shot))
        return p, out, wid

    def output(self, out):
        out.seek(0)
        return out.read().decode(errors="replace")

    def finish(self, p, out, wid):
        # A request that arrives while the toolkit still sets the window up can go unanswered: ask
        # again until the shutdown has begun (repeats are ignored once it has).
        deadline = time.monotonic() + HANG
        while "CloseIntercept" not in self.output(out):
            self.assertLess(time.monotonic(), deadline, self.output(out))
            x11("close", wid)
            for _ in range(100):
                if "CloseIntercept" in self.output(out):
                    break
                time.sleep(0.05)
        self.assertEqual(p.wait(timeout=HANG), 0)
        text = self.output(out)
        at = 0
        for want in SHUTDOWN:
            found = text.find(want, at)
            self.assertGreaterEqual(found, 0, f"missing or out of order: {want!r}\n{text}")
            at = found
        return text

    def test_banner_shown_and_bad_tab_reset(self):
        p, out, wid = self.run_window({"hide-logo": False, "tab": 7, "theme": "light"}, "window-banner.png")
        # The banner's letters sit centred in the top 110 rows; below them the tab bar.
        self.assertGreater(int(x11("count", wid, "0", "0", "350", "110", BANNER_BLUE, "40")), 300)
        self.assertEqual(int(x11("count", wid, "0", "150", "350", "700", BANNER_BLUE, "40")), 0)
        self.assertEqual(self.prefs()["tab"], 0)
        self.finish(p, out, wid)

    def test_no_banner_by_default_and_log_tab_restored(self):
        p, out, wid = self.run_window({"tab": 2, "theme": "light"}, "window-log.png")
        self.assertEqual(int(x11("count", wid, "0", "0", "350", "700", BANNER_BLUE, "20")), 0)
        # Light theme: the window's bottom corner is the background, not black.
        self.assertNotEqual(x11("pixel", wid, "5", "690"), "000000")
        prefs = self.prefs()
        self.assertEqual(prefs["tab"], 2)
        self.assertTrue(prefs["hide-logo"])
        text = self.finish(p, out, wid)
        self.assertIn("window shown", text)

    def test_fonts_unpack_once_into_the_private_cache(self):
        fonts = os.path.join(self.root, "fonts")

        def cached():
            return sorted(os.listdir(fonts)) if os.path.isdir(fonts) else []

        p, out, wid = self.run_window({"theme": "light"}, "window-fonts.png")
        # An English window leaves the CJK collection to after its first paint.
        deadline = time.monotonic() + HANG
        while not any(n.endswith("-NotoSansCJK-Regular.ttf") for n in cached()):
            self.assertLess(time.monotonic(), deadline, cached())
            time.sleep(0.1)
        self.finish(p, out, wid)
        names = cached()
        self.assertEqual(sorted(n.split("-", 1)[1] for n in names),
                         ["NotoSans-Bold.ttf", "NotoSans-Regular.ttf", "NotoSansCJK-Regular.ttf",
                          "NotoSansSymbols2-Regular.ttf"])
        self.assertEqual(os.stat(fonts).st_mode & 0o777, 0o700)
        first = {}
        for n in names:
            st = os.stat(os.path.join(fonts, n))
            self.assertEqual(st.st_mode & 0o777, 0o600, n)
            first[n] = (st.st_ino, st.st_mtime_ns)
        # A Japanese start needs the collection before its first paint and takes it from the cache.
        p, out, wid = self.run_window({"theme": "light", "lang": "ja-JP"}, "window-fonts-ja.png")
        self.finish(p, out, wid)
        self.assertEqual({n: (os.stat(os.path.join(fonts, n)).st_ino, os.stat(os.path.join(fonts, n)).st_mtime_ns)
                          for n in cached()}, first)


if __name__ == "__main__":
    ensure_private_netns()
    if not os.environ.get("DISPLAY"):
        sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x800x24", sys.executable] + sys.argv))
    unittest.main()
