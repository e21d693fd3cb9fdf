"""The relay command end to end: `zorv relay` as a real process on loopback, inside a private
network namespace, answering pings on every port it was given and refusing fewer than two."""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest

from zorvtest import HANG, ensure_private_netns, free_ports

ZORV = os.environ.get("ZORV_BIN", "zorv")


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def frame(payload):
    return b"zorv" + struct.pack("<I", len(payload)) + payload


def read_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise EOFError("relay closed after %d of %d bytes" % (len(out), n))
        out += chunk
    return out


def ping(host, port):
    """The relay's answer to a "ping" frame, or None when nothing listens there."""
    with socket.socket() as s:
        s.settimeout(HANG)
        if s.connect_ex((host, port)) != 0:
            return None
        s.sendall(frame(b"ping"))
        head = read_exact(s, 8)
        if head[:4] != b"zorv":
            return head
        return read_exact(s, struct.unpack("<I", head[4:])[0])


def wait_serving(port, proc):
    while proc.poll() is None:
        if ping("127.0.0.1", port) == b"pong":
            return
        time.sleep(0.05)
    raise AssertionError("relay ended before listening")


class RelayCommand(unittest.TestCase):
    def run_zorv(self, *args):
        return subprocess.run([ZORV, *args], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=HANG, env=self.env)

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="zorv-relay-e2e-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.env = dict(os.environ, HOME=self.base, XDG_CONFIG_HOME=os.path.join(self.base, "config"))
        self.env.pop("ZORV_PORTS", None)
        self.env.pop("ZORV_PASS", None)

    def test_serves_every_port_on_loopback_only(self):
        ports = list(range(9009, 9014))
        args = [ZORV, "relay", "--host", "127.0.0.1"]
        if not all(port_free(p) for p in ports):
            ports = free_ports(5)
            args += ["--ports", ",".join(map(str, ports))]
        with open(os.path.join(self.base, "relay.log"), "w+b") as log:
            relay = subprocess.Popen(args, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT)
            try:
                for p in ports:
                    wait_serving(p, relay)
                for p in ports:
                    self.assertEqual(ping("127.0.0.1", p), b"pong", p)
                    # Asked for 127.0.0.1, the relay is not reachable on other addresses.
                    self.assertIsNone(ping("127.0.0.2", p), p)
            finally:
                relay.terminate()
                relay.wait(timeout=HANG)
            log.seek(0)
            text = log.read().decode()
        self.assertIn("starting zorv relay version v", text)
        for p in ports:
            self.assertRegex(text, rf"\[info\]\t\S+ \S+ starting TCP server on 127\.0\.0\.1:{p}\n")
        self.assertNotIn("0.0.0.0", text)

    def test_fewer_than_two_ports(self):
        want = ("relay requires at least two ports; specify --ports with two or more ports or set "
                "--transfers to 2+")
        for args in (["--ports", "9009"], ["--transfers", "1"]):
            with self.subTest(args=args):
                r = self.run_zorv("relay", "--host", "127.0.0.1", *args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(want, r.stderr)
                self.assertNotIn("starting TCP server", r.stderr)


if __name__ == "__main__":
    ensure_private_netns()
    unittest.main()
