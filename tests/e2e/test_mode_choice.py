"""Which mode the real binary picks: no arguments on a terminal and arguments that all exist are the
graphical mode; piped input, a missing path, `send` and `relay` are the command line. The graphical
cases run on Qt's offscreen platform and are closed with SIGTERM, which closes the window the way
the title bar does; without any display the graphical mode says so in one line."""

import ctypes
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from zorvtest import HANG, ensure_private_netns, free_ports

ZORV = os.environ.get("ZORV_BIN", "zorv")
NO_DISPLAY = "no display to open the window on"
GUI_READY = "amd64"  # logged by the graphical start-up before the window is built


def thread_named(pid, name):
    """Waits for the thread of pid that is called name: a thread names itself once it runs, which
    on a loaded machine can be well after the process has started."""
    deadline = time.monotonic() + HANG
    while time.monotonic() < deadline:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/comm") as f:
                    if f.read().strip() == name:
                        return int(tid)
            except FileNotFoundError:
                pass  # a thread that ended meanwhile
        time.sleep(0.01)
    raise AssertionError(f"no thread {name!r} in {pid}")


def tgkill(pid, tid, sig):
    """Sends sig to one thread of another process."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.syscall(234, pid, tid, int(sig)) != 0:  # tgkill on x86-64
        raise OSError(ctypes.get_errno(), "tgkill")


class ModeChoice(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="zorv-mode-")
        self.addCleanup(shutil.rmtree, self.base, True)
        os.makedirs(os.path.join(self.base, "home"))
        os.makedirs(os.path.join(self.base, "folder"))
        with open(os.path.join(self.base, "file.txt"), "w") as f:
            f.write("x")
        port, = free_ports(1)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env.update(HOME=os.path.join(self.base, "home"), XDG_DATA_HOME=os.path.join(self.base, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.base, "config"), XDG_RUNTIME_DIR=self.base,
                   ZORV_CONFIG_DIR=os.path.join(self.base, "zorvconfig"), ZORV_RELAY=f"127.0.0.1:{port}",
                   LOGGER="debug")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env = env

    def start(self, args, stdin, env):
        """Starts zorv in the test folder; stdin is "tty", "pipe" or "file"."""
        # Appending: the reader's seek(0) shares this file position with the child, which would
        # otherwise go on writing over what was read.
        out = os.fdopen(os.open(os.path.join(self.base, "out"), os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND), "a+b")
        self.addCleanup(out.close)
        master = None
        if stdin == "tty":
            master, slave = os.openpty()
            inp = slave
        elif stdin == "pipe":
            inp = subprocess.PIPE
        else:
            inp = open(os.path.join(self.base, "file.txt"), "rb")
        p = subprocess.Popen([ZORV, *args], cwd=self.base, env=env, stdin=inp, stdout=out, stderr=subprocess.STDOUT)
        if stdin == "tty":
            os.close(slave)
            self.addCleanup(os.close, master)
        elif stdin == "pipe":
            p.stdin.close()
        else:
            inp.close()
        self.addCleanup(lambda: p.poll() is None and (p.kill(), p.wait()))
        return p, out

    def output(self, out):
        out.seek(0)
        return out.read().decode(errors="replace")

    def wait_output(self, p, out, text):
        deadline = time.monotonic() + HANG
        while text not in self.output(out):
            self.assertIsNone(p.poll(), f"ended before {text!r}:\n{self.output(out)}")
            self.assertLess(time.monotonic(), deadline, f"no {text!r}:\n{self.output(out)}")
            time.sleep(0.02)

    def test_modes(self):
        missing = os.path.join(self.base, "missing")
        cases = [
            # name, arguments, standard input, graphical?
            ("no arguments on a terminal", [], "tty", True),
            ("existing file and folder", ["file.txt", "folder"], "tty", True),
            ("no arguments, piped input", [], "pipe", False),
            ("no arguments, input from a file", [], "file", False),
            ("existing path, piped input", ["file.txt"], "pipe", False),
            ("a missing path", [missing], "tty", False),
            ("an existing and a missing path", ["file.txt", missing], "tty", False),
            ("send", ["send"], "tty", False),
        ]
        for name, args, stdin, graphical in cases:
            with self.subTest(name):
                # Without a display: the graphical mode explains itself at once and ends with status 1;
                # the command line starts its work (a prompt, a send, an error) and is stopped here.
                p, out = self.start(args, stdin, self.env)
                deadline = time.monotonic() + HANG
                while p.poll() is None and not self.output(out).strip():
                    self.assertLess(time.monotonic(), deadline, "no output")
                    time.sleep(0.02)
                if graphical:
                    status = p.wait(timeout=HANG)
                    text = self.output(out)
                    self.assertEqual(status, 1, text)
                    self.assertIn(NO_DISPLAY, text)
                    self.assertIn("xvfb-run", text)
                    self.assertEqual(len(text.strip().splitlines()), 1, text)
                else:
                    p.send_signal(signal.SIGTERM)
                    p.wait(timeout=HANG)
                    text = self.output(out)
                    self.assertNotIn(NO_DISPLAY, text)
                    self.assertNotIn(GUI_READY, text)
                    continue
                # On the offscreen platform the window opens; SIGTERM closes it through the shutdown.
                p, out = self.start(args, stdin, dict(self.env, QT_QPA_PLATFORM="offscreen"))
                self.wait_output(p, out, GUI_READY)
                self.wait_output(p, out, "window shown")
                p.send_signal(signal.SIGTERM)
                self.assertEqual(p.wait(timeout=HANG), 0, self.output(out))
                text = self.output(out)
                self.assertIn("cleanup: close window", text)
                self.assertIn("\u0421losed", text)
                for a in args:
                    self.assertIn("queued for sending: " + os.path.join(self.base, a), text)

    def test_relay_is_the_command_line(self):
        early = os.environ.get("ZORV_EARLY_THREAD")
        cases = [
            # name, environment, stop signal
            ("interrupted", self.env, signal.SIGINT),
            ("terminated", self.env, signal.SIGTERM),
        ]
        if early:
            # The kernel hands a process's signal to any thread that does not block it, and a
            # library may have started one before main: here the signal goes to that thread.
            asan = ":".join(filter(None, [self.env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
            env = dict(self.env, LD_PRELOAD=early, ASAN_OPTIONS=asan)  # a preload comes before ASan's runtime
            cases += [("interrupted, a thread from before main", env, signal.SIGINT),
                      ("terminated, a thread from before main", env, signal.SIGTERM)]
        for name, env, sig in cases:
            with self.subTest(name):
                p, out = self.start(["relay", "--host", "127.0.0.1"], "tty", env)
                self.wait_output(p, out, "starting zorv relay")
                if env is self.env:
                    p.send_signal(sig)
                else:
                    tgkill(p.pid, thread_named(p.pid, "early_thread"), sig)
                self.assertEqual(p.wait(timeout=HANG), 1, self.output(out))
                self.assertNotIn(GUI_READY, self.output(out))

    def test_debug_file_is_private_and_gets_the_log(self):
        env = dict(self.env, QT_QPA_PLATFORM="offscreen", ZORV_DEBUG="1")
        root = os.path.join(self.base, "data", "zorv")
        os.makedirs(root)
        debug = os.path.join(root, "zorvdebuglog.txt")
        with open(debug, "w") as f:
            f.write("old contents\n")
        os.chmod(debug, 0o666)
        p, out = self.start([], "tty", env)
        deadline = time.monotonic() + HANG
        while "window shown" not in open(debug, errors="replace").read():
            self.assertIsNone(p.poll(), self.output(out))
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=HANG), 0)
        self.assertEqual(os.stat(debug).st_mode & 0o777, 0o600)
        text = open(debug, errors="replace").read()
        self.assertNotIn("old contents", text)
        self.assertIn("cleanup: close window", text)
        self.assertNotIn("cleanup: close window", self.output(out))  # the file took standard output's place


if __name__ == "__main__":
    ensure_private_netns()
    unittest.main()
