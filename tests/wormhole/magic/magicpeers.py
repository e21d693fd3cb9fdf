"""Debian's Magic Wormhole mailbox server and transit relay on 127.0.0.1, started from a temporary
folder inside the test's private network namespace and removed afterwards."""

import hashlib
import hmac
import os
import shutil
import sqlite3
import subprocess
import tempfile
import time

from zorvtest import Proc, free_ports, wait_for_port

TOOL = os.environ.get("ZORV_MAGIC_TOOL", "")
APPID = "zorv.app/tunnel/v1"


class Servers:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zorv-magic-")
        self.mailbox_port, self.relay_port = free_ports(2)
        self.url = "ws://127.0.0.1:%d/v1" % self.mailbox_port
        self.relay = "127.0.0.1:%d" % self.relay_port
        self.procs = []

    def __enter__(self):
        for plugin, port in (("wormhole-mailbox", self.mailbox_port), ("transitrelay", self.relay_port)):
            p = Proc(["twistd3", "-n", "--pidfile=", "--logfile=-", plugin, "--port=tcp:%d:interface=127.0.0.1" % port],
                     cwd=self.dir, name=plugin)
            self.procs.append(p)
            wait_for_port(port, proc=p.p)
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def wormhole(self, args, name="wormhole"):
        """Debian's client with our appid, mailbox and relay."""
        cmd = ["wormhole", "--appid", APPID, "--relay-url", self.url, "--transit-helper", "tcp:" + self.relay] + args
        return Proc(cmd, cwd=self.dir, name=name)

    def tool(self, args, name="tool", env=None):
        return Proc([TOOL] + args, cwd=self.dir, name=name, env=env)

    def claims(self, nameplate, appid=APPID):
        """How many sides hold the nameplate, read from the mailbox server's own database."""
        db = sqlite3.connect("file:%s?mode=ro" % os.path.join(self.dir, "relay.sqlite"), uri=True, timeout=30)
        try:
            row = db.execute("SELECT COUNT(*) FROM nameplate_sides s JOIN nameplates n ON s.nameplates_id = n.id"
                             " WHERE n.app_id = ? AND n.name = ? AND s.claimed", (appid, nameplate)).fetchone()
            return row[0]
        finally:
            db.close()

    def wait_claims(self, nameplate, count, timeout=120):
        """Waits until count sides hold the nameplate; False if that does not happen in time."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.claims(nameplate) == count:
                return True
            time.sleep(0.05)
        return False


def derived_nameplates(code, count=5):
    """The nameplates a code without a number meets on (HKDF-SHA256 of the code, no salt)."""
    prk = hmac.new(b"\0" * 32, code.encode(), hashlib.sha256).digest()
    out = []
    for i in range(count):
        x = int.from_bytes(hmac.new(prk, b"wormhole:tunnel:nameplate-%d\x01" % i, hashlib.sha256).digest()[:4], "big")
        out.append(str(10 ** i + x % (9 * 10 ** i)))
    return out


def run_checked(proc, what):
    rc = proc.wait()
    if rc != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (what, rc, proc.stdout(), proc.stderr()))


class Web:
    """python3 -m http.server on 127.0.0.1 serving the work folder: what the creator serves."""

    def __init__(self, root):
        self.port = free_ports(1)[0]
        self.target = "127.0.0.1:%d" % self.port
        self.proc = Proc(["python3", "-m", "http.server", str(self.port), "--bind", "127.0.0.1", "--directory", root],
                         cwd=root, name="http")
        wait_for_port(self.port, proc=self.proc.p)

    def close(self):
        self.proc.close()


def curl(listen, name, out):
    """Fetches /name through the joiner's forwarded port into out (curl must succeed)."""
    r = subprocess.run(["curl", "-sS", "--noproxy", "*", "--retry", "20", "--retry-connrefused", "--retry-delay", "1",
                        "-o", out, "http://%s/%s" % (listen, name)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
