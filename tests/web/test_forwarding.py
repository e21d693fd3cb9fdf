"""Forwarding end to end: a relay (`zorv relay`), a sender and a receiver (forward_tool, the engine's
client with the built-in server) in a private network namespace. The receiver's own address then
serves the sender's folder: curl and rclone move a large file both ways through it, litmus's basic
and copymove suites pass through it, and a server that closes right after answering (HTTP/1.0)
delivers its whole answer. When forwarding ends the receiver serves its own folder again.
ZORV_FORWARD_MIB sets the large file's size (100 MiB by default)."""

import hashlib
import http.server
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading

import zorvtest

ZORV = os.environ.get("ZORV_BIN", "zorv")
TOOL = os.environ.get("ZORV_FORWARD_TOOL", "forward_tool")
BIG = int(os.environ.get("ZORV_FORWARD_MIB", "100")) << 20


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                return h.hexdigest()
            h.update(b)


def consecutive_free_ports(n):
    """A base port with base..base+n-1 all free (the forwarding rooms sit at fixed offsets), below the
    ephemeral range so that no outgoing connection takes one before the relay binds it."""
    lo, hi = zorvtest.port_span()
    rnd = random.Random()
    for _ in range(200):
        base = rnd.randrange(lo, hi - n)
        socks = []
        try:
            for p in range(base, base + n):
                s = socket.socket()
                socks.append(s)
                s.bind(("127.0.0.1", p))
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise AssertionError("no run of free ports")


def run(cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, timeout=600, **kw)
    if r.returncode != 0:
        raise AssertionError("%s failed:\n%s%s" % (cmd[0], r.stdout.decode(errors="replace"),
                                                 r.stderr.decode(errors="replace")))
    return r


class Session:
    """A relay and the two sides of one transfer with forwarding on."""

    def __init__(self, work, code, forward_to=None):
        self.work = work
        os.makedirs(work, exist_ok=True)
        self.base = consecutive_free_ports(4)
        ports = ",".join(str(self.base + i) for i in range(4))
        self.procs = []
        self.relay = self.start([ZORV, "--pass", "pass123", "relay", "--host", "127.0.0.1", "--ports", ports], "relay")
        for i in range(4):
            zorvtest.wait_for_port(self.base + i, proc=self.relay.p)
        self.send_root = self.mkdir("send-root")
        self.recv_root = self.mkdir("recv-root")
        self.recv_dir = self.mkdir("recv-dir")
        payload = os.path.join(self.mkdir("payload"), "hello.txt")
        with open(payload, "w") as f:
            f.write("hello\n")
        with open(os.path.join(self.recv_root, "own-marker.txt"), "w") as f:
            f.write("receiver's own folder\n")
        self.send_port, self.recv_port = zorvtest.free_ports(2)
        send_port = self.send_port
        relay = "127.0.0.1:%d" % self.base
        extra = ["--forward-to", forward_to] if forward_to else []
        self.sender = self.start([TOOL, "send", "--code", code, "--relay", relay, "--root", self.send_root,
                                  "--addr", "127.0.0.1:%d" % send_port, "--file", payload] + extra, "sender")
        self.receiver = self.start([TOOL, "receive", "--code", code, "--relay", relay, "--root", self.recv_root,
                                    "--addr", "127.0.0.1:%d" % self.recv_port, "--recv-dir", self.recv_dir], "receiver")
        for p in (self.sender, self.receiver):
            # The tool's own line: the receiver's log says "... to enable TCP forwarding on ADDR"
            # before it listens there.
            if not p.wait_for("forward_tool: forwarding on "):
                raise AssertionError("forwarding did not come on:\n" + p.stderr())
        self.url = "http://127.0.0.1:%d" % self.recv_port

    def mkdir(self, name):
        d = os.path.join(self.work, name)
        os.makedirs(d, exist_ok=True)
        return d

    def start(self, args, name):
        p = zorvtest.Proc(args, cwd=self.work, name=name)
        self.procs.append(p)
        return p

    def close(self):
        reports = zorvtest.sanitizer_reports(self.procs)
        if reports:
            raise AssertionError("sanitizer reports:\n" + "\n".join(reports))


def curl(*args):
    return run(["curl", "-sS", "--fail", "--max-time", "600", *args])


def check_curl_both_ways(s, big):
    curl("-T", big, s.url + "/big.bin")
    assert digest(os.path.join(s.send_root, "big.bin")) == digest(big), "PUT through forwarding changed the file"
    back = os.path.join(s.work, "back.bin")
    curl("-o", back, s.url + "/big.bin")
    assert digest(back) == digest(big), "GET through forwarding changed the file"
    os.unlink(back)


def check_rclone_both_ways(s, big):
    conf = os.path.join(s.work, "rclone.conf")
    common = ["rclone", "--config", conf, "--webdav-url", s.url, "--webdav-vendor", "other",
              "--low-level-retries", "1", "--retries", "1"]
    run(common + ["copyto", big, ":webdav:rc/big.bin"])
    assert digest(os.path.join(s.send_root, "rc", "big.bin")) == digest(big), "rclone upload changed the file"
    back = os.path.join(s.work, "rc-back.bin")
    run(common + ["copyto", ":webdav:rc/big.bin", back])
    assert digest(back) == digest(big), "rclone download changed the file"
    os.unlink(back)


def check_litmus(s):
    out_dir = s.mkdir("litmus-out")
    env = dict(os.environ, TESTS="basic copymove")
    r = subprocess.run(["litmus", s.url + "/"], capture_output=True, timeout=600, env=env, cwd=out_dir)
    out = r.stdout.decode(errors="replace") + r.stderr.decode(errors="replace")
    sums = dict((m[0], m) for m in re.findall(r"summary for `(\w+)': of (\d+) tests run: (\d+) passed, (\d+) failed", out))
    for suite in ("basic", "copymove"):
        if suite not in sums or sums[suite][3] != "0":
            raise AssertionError("litmus %s failed through forwarding:\n%s" % (suite, out))


def check_own_server_back(s):
    s.receiver.signal(signal.SIGTERM)
    assert s.receiver.wait() == 0, s.receiver.stderr()
    assert "own server serving" in s.receiver.stderr(), s.receiver.stderr()


class ClosingHandler(http.server.SimpleHTTPRequestHandler):
    """HTTP/1.0: the answer, then the server closes the connection at once."""
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass


def check_tail_at_close(work, big):
    serve_dir = os.path.join(work, "closing-server")
    os.makedirs(serve_dir)
    shutil.copy(big, os.path.join(serve_dir, "tail.bin"))
    handler = lambda *a, **k: ClosingHandler(*a, directory=serve_dir, **k)  # noqa: E731
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    t = threading.Thread(target=httpd.serve_forever, daemon=True)
    t.start()
    s = Session(os.path.join(work, "tail-session"), "8461-tail-close-code",
                forward_to="127.0.0.1:%d" % httpd.server_address[1])
    try:
        for _ in range(3):
            got = os.path.join(s.work, "tail-got.bin")
            curl("-0", "-H", "Connection: close", "-o", got, s.url + "/tail.bin")
            assert digest(got) == digest(big), "the answer's tail was lost at close"
            os.unlink(got)
        # A raw client that reads until the server's close, as HTTP/1.0 clients without a length do.
        with socket.create_connection(("127.0.0.1", s.recv_port), timeout=120) as c:
            c.sendall(b"GET /tail.bin HTTP/1.0\r\n\r\n")
            data = bytearray()
            while True:
                b = c.recv(1 << 20)
                if not b:
                    break
                data += b
        body = bytes(data).split(b"\r\n\r\n", 1)[1]
        assert hashlib.sha256(body).hexdigest() == digest(big), "raw HTTP/1.0 answer cut short"
    except AssertionError:
        print("sender:\n" + s.sender.stderr()[-6000:] + "\nreceiver:\n" + s.receiver.stderr()[-6000:])
        raise
    finally:
        s.close()
        httpd.shutdown()
        httpd.server_close()


def main():
    zorvtest.ensure_private_netns()
    work = tempfile.mkdtemp(prefix="zorv-forward-")
    try:
        big = os.path.join(work, "big-source.bin")
        zorvtest.write_random(big, BIG, seed=5)
        s = Session(os.path.join(work, "main-session"), "5123-forward-test-code")
        try:
            check_curl_both_ways(s, big)
            check_rclone_both_ways(s, big)
            check_litmus(s)
            check_own_server_back(s)
        except AssertionError:
            print("sender:\n" + s.sender.stderr()[-6000:] + "\nreceiver:\n" + s.receiver.stderr()[-6000:])
            raise
        finally:
            s.close()
        tail = os.path.join(work, "tail-source.bin")
        zorvtest.write_random(tail, 20 << 20, seed=6)
        check_tail_at_close(work, tail)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("ok")


if __name__ == "__main__":
    sys.exit(main())
