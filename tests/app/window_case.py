"""What the tests that drive real `zorv` windows as a user does share: a `zorv relay` on 127.0.0.1,
windows with their own folders pointed at it, command-line peers, small disks, and the start of a
test script inside a private network (and mount) namespace on an X display of its own."""

import os
import subprocess
import sys
import unittest

from zorvtest import ensure_private_netns
from zorv_windows import ZORV, Relay, Window, new_base, wait_until

CODE = "7342-window-faults-meet"


class WindowCase(unittest.TestCase):
    def setUp(self):
        self.base, clean = new_base("zorv-window-faults-")
        self.addCleanup(clean)
        self.relay = Relay(self.base)
        self.addCleanup(self.relay.close)
        self.prefs = {"relay-address": self.relay.address, "relay6": "", "relay-ports": self.relay.ports_text,
                      "disable-local": True, "debug-level": "debug", "privacy-accepted": True}
        self.src = os.path.join(self.base, "src")
        os.makedirs(self.src)

    def window(self, name, tab, paths=(), env_over=None, prefs=None):
        w = Window(self.base, name, dict(self.prefs, tab=tab, **(prefs or {})), paths, env_over)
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

    def start_send(self, s, code, ready="Have them press the Download now"):
        s.do("set", "sendCode", code)
        s.do("click", "sendButton")
        wait_until(lambda: s.text("sendStatus") == ready, "the hashes: " + s.text("sendStatus"))

    def first_moving_value(self, w, bar):
        """The first value above 0 that the bar shows (polled as fast as the driver answers)."""
        return wait_until(lambda: w.shown(bar) and w.bar(bar)[0] > 0 and w.bar(bar)[0], "the moving " + bar, step=0)

    def small_disk(self, folder, options):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", folder], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", folder], check=False)


def geom(w, name):
    """x, y, width, height of a widget in its window."""
    return tuple(int(v) for v in w.ask("geom", name).split())


def main(mount=False):
    """Runs the calling test script in a private network namespace (a mount namespace too for
    small disks) under Xvfb with an 800 px high screen, unless a display is there already."""
    ensure_private_netns(extra=["-m"] if mount else [])
    if not os.environ.get("DISPLAY"):
        sys.exit(subprocess.call(["xvfb-run", "-a", "-s", "-screen 0 1024x800x24", sys.executable] + sys.argv))
    unittest.main()
