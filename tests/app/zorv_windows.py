"""Real `zorv` windows on one X display, each with its own home and storage folders, driven through
the program's test driver (ZORV_TEST_DRIVER): press buttons, fill entries, read labels and bars,
use the shared X clipboard and photograph a window. Also a `zorv relay` on 127.0.0.1."""

import base64
import json
import os
import shutil
import socket
import subprocess
import tempfile
import time

from zorvtest import HANG, free_ports, wait_for_port

ZORV = os.environ.get("ZORV_BIN", "zorv")


def wait_until(cond, what, timeout=HANG, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = cond()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(step)


def link_lines(link):
    """The lines of a share link: code, profile name, relay, IPv6 relay, ports."""
    payload = link.split("#", 1)[1]
    return base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)).decode().split("\n")


def stop(proc):
    """SIGTERM (a window shuts down in order), SIGKILL when that takes too long."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Relay:
    def __init__(self, base):
        self.ports = free_ports(5)
        self.log = open(os.path.join(base, "relay.out"), "ab")
        self.proc = subprocess.Popen([ZORV, "relay", "--host", "127.0.0.1", "--ports",
                                      ",".join(map(str, self.ports))], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        for p in self.ports:
            wait_for_port(p, proc=self.proc)
        self.address = "127.0.0.1:%d" % self.ports[0]
        self.ports_text = ",".join(map(str, self.ports))

    def close(self):
        stop(self.proc)
        self.log.close()


class Window:
    """One instance: its folders under base/name, preferences written before it starts."""

    def __init__(self, base, name, prefs, paths=(), env_over=None):
        """env_over: variables to set over the usual ones; a value of None removes the variable."""
        self.dir = os.path.join(base, name)
        self.root = os.path.join(self.dir, "data", "zorv")
        os.makedirs(self.root)
        os.makedirs(os.path.join(self.dir, "home"))
        with open(os.path.join(self.root, "preferences.json"), "w") as f:
            json.dump(prefs, f)
        self.socket = os.path.join(self.dir, "driver.sock")
        env = dict(os.environ, HOME=os.path.join(self.dir, "home"), XDG_DATA_HOME=os.path.join(self.dir, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.dir, "config"), XDG_RUNTIME_DIR=self.dir,
                   ZORV_CONFIG_DIR=os.path.join(self.dir, "zorvconfig"), LOGGER="debug", LANG="C.UTF-8",
                   ZORV_TEST_DRIVER=self.socket)
        for key in ("QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS", "ZORV_SECRET", "ZORV_RELAY", "ZORV_PASS"):
            env.pop(key, None)
        for key, value in (env_over or {}).items():
            if value is None:
                env.pop(key, None)
            else:
                env[key] = value
        self.out_path = os.path.join(self.dir, "out")
        self.env, self.name = env, name
        self._start(paths)

    def _start(self, paths=()):
        self.out = open(self.out_path, "ab")
        self.proc = subprocess.Popen([ZORV, *paths], cwd=self.dir, env=self.env, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT)
        wait_until(self._connect, self.name + "'s test driver")

    def restart(self):
        """Closes the window as a user does and starts it again on the same folders."""
        self.close()
        self._start()

    def _connect(self):
        if self.proc.poll() is not None:
            raise AssertionError("the window ended: " + self.output())
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(self.socket)
        except OSError:
            s.close()
            return False
        self.conn = s
        self.reader = s.makefile("r", encoding="utf-8", newline="\n")
        return True

    def ask(self, *words):
        self.conn.sendall((" ".join(words) + "\n").encode())
        line = self.reader.readline()
        if not line:
            raise AssertionError("the window went away: " + self.output())
        return line[:-1].replace("\\n", "\n").replace("\\\\", "\\")

    def do(self, *words):
        got = self.ask(*words)
        if got != "ok":
            raise AssertionError("%s: %s" % (" ".join(words), got))

    def text(self, name):
        return self.ask("text", name)

    def shown(self, name):
        return self.ask("shown", name) == "1"

    def bar(self, name):
        value, top = self.ask("bar", name).split()
        return float(value), float(top)

    def row_bar(self, list_name, label):
        got = self.ask("rowbar", list_name, label)
        if got == "missing":
            return 0.0, 0.0
        value, top = got.split()
        return float(value), float(top)

    def prefs(self):
        with open(os.path.join(self.root, "preferences.json")) as f:
            return json.load(f)

    def output(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def close(self):
        stop(self.proc)
        if hasattr(self, "conn"):
            self.reader.close()
            self.conn.close()
            del self.conn
        self.out.close()


def new_base(prefix):
    base = tempfile.mkdtemp(prefix=prefix)
    return base, lambda: shutil.rmtree(base, True)
