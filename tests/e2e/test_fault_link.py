"""A transfer over a slow, lossy, reordering link completes byte-identical.

The kernel here has no netem, so the link is emulated in user space: each of two network namespaces
gets a TUN device, and a forwarder process moves packets between them, dropping some, delaying
every one and holding a few back a little longer so that they arrive out of order. The relay and
the sender sit on one host, the receiver on the other; every byte crosses the emulated link.

This file also holds the helpers the other fault tests import (processes of the real zorv binary,
relays, code phrases read from output).
"""

import contextlib
import ctypes
import heapq
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

ZORV = os.environ.get("ZORV_BIN", "")
HANG = 120  # seconds before a process counts as hung: a guard, not a measurement


def require_binary():
    if not ZORV:
        sys.exit("FAIL: ZORV_BIN is not set")


def ensure_private_netns(extra=()):
    """Re-runs the calling script in a fresh network namespace (loopback up), plus `extra` unshare flags."""
    if os.environ.get("ZORV_IN_NETNS") == "1":
        return
    if os.geteuid() != 0:
        sys.exit("FAIL: this test needs root for its namespaces")
    env = dict(os.environ, ZORV_IN_NETNS="1")
    cmd = ["unshare", "-n", *extra, "--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"', sys.executable] + sys.argv
    sys.exit(subprocess.call(cmd, env=env))


def write_random(path, size, seed=1):
    rnd = random.Random(seed)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 1 << 20)
            f.write(rnd.randbytes(n))
            left -= n


def same_file(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            p, q = x.read(1 << 20), y.read(1 << 20)
            if p != q:
                return False
            if not p:
                return True


def snapshot(root, skip=None):
    """Every path below root (skip and what is below it left out) with its mode, size and mtime:
    what "untouched" means."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        if skip and os.path.abspath(dirpath) == os.path.abspath(skip):
            dirnames[:] = []
            continue
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            if skip and os.path.abspath(p) == os.path.abspath(skip):
                continue
            st = os.lstat(p)
            out[os.path.relpath(p, root)] = (st.st_mode, st.st_size if not os.path.isdir(p) else 0, st.st_mtime_ns)
    return out


def free_ports(n, host="127.0.0.1"):
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.bind((host, 0))
        socks.append(s)
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return ports


def wait_for_port(port, host="127.0.0.1", proc=None):
    for _ in range(3000):
        if proc is not None and proc.poll() is not None:
            raise AssertionError("process ended before listening on %s:%d" % (host, port))
        with socket.socket() as s:
            s.settimeout(0.2)
            if s.connect_ex((host, port)) == 0:
                return
        time.sleep(0.02)
    raise AssertionError("nothing listens on %s:%d" % (host, port))


def resume_percent(stderr):
    """The share of the file a receiver already had when it offered to resume (None: no offer)."""
    m = re.search(r"Resume '[^']*' \(([0-9.]+)%\)\?", stderr)
    return float(m.group(1)) if m else None


class Proc:
    """A running process whose output goes to files (no pipe can fill up and stall it)."""

    def __init__(self, args, cwd, env, name, stdin_text=None, prefix=()):
        self.dir = tempfile.mkdtemp(prefix="zorv-fault-out-")
        self.out_path = os.path.join(self.dir, name + ".out")
        self.err_path = os.path.join(self.dir, name + ".err")
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        self.p = subprocess.Popen(list(prefix) + list(args), cwd=cwd, env=env, stdout=self.out, stderr=self.err,
                                  stdin=subprocess.PIPE if stdin_text is not None else subprocess.DEVNULL)
        if stdin_text is not None:
            self.p.stdin.write(stdin_text.encode())
            self.p.stdin.close()

    def wait(self, timeout=HANG):
        try:
            return self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            raise AssertionError("process hung; stderr:\n" + self.stderr())

    def stderr(self):
        self.err.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stdout(self):
        self.out.flush()
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, text, timeout=HANG):
        """Waits until text shows on stderr (or stdout); False if the process ended first."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.stderr() or text in self.stdout():
                return True
            if self.p.poll() is not None:
                return text in self.stderr() or text in self.stdout()
            time.sleep(0.02)
        return False

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self.out.close()
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class FaultCase(unittest.TestCase):
    """Per test: a work folder, a config folder, and every process started is killed at the end."""

    def setUp(self):
        require_binary()
        self.work = tempfile.mkdtemp(prefix="zorv-fault-")
        self.env = dict(os.environ, ZORV_CONFIG_DIR=os.path.join(self.work, "config"), COLUMNS="100")
        for v in ("ZORV_SECRET", "ZORV_RELAY", "ZORV_RELAY6", "ZORV_PASS", "ZORV_PORTS", "ZORV_PORT",
                  "SOCKS5_PROXY", "HTTP_PROXY"):
            self.env.pop(v, None)
        self.procs = []

    def tearDown(self):
        reports = []
        for p in self.procs:
            if p.p.poll() is None:
                p.p.kill()
                p.p.wait()
            if "Sanitizer" in p.stderr():
                reports.append(p.stderr())
            p.close()
        shutil.rmtree(self.work, ignore_errors=True)
        self.assertEqual(reports, [], "a sanitizer reported a fault")

    def start(self, args, cwd, name, stdin_text=None, prefix=(), env=None, binary=None):
        p = Proc([binary or ZORV] + list(args), cwd, env or self.env, name, stdin_text=stdin_text, prefix=prefix)
        self.procs.append(p)
        return p

    def relay(self, ports, host="127.0.0.1", prefix=()):
        p = self.start(["relay", "--host", host, "--ports", ",".join(map(str, ports))], self.work, "relay",
                       prefix=prefix)
        if not prefix:
            for port in ports:
                wait_for_port(port, host, p.p)
        return p

    def folder(self, name):
        path = os.path.join(self.work, name)
        os.makedirs(path, exist_ok=True)
        return path

    def assert_failed_cleanly(self, proc, *texts):
        """Status 1 (an error, not a signal), the texts on stderr, and no word of success."""
        rc = proc.wait()
        err = proc.stderr()
        self.assertEqual(rc, 1, err)
        for t in texts:
            self.assertIn(t, err)
        self.assertNotIn("Sanitizer", err)
        self.assertNotIn("No files transferred", err)
        return err


# ----------------------------------------------------------------------------------------------
# The emulated link.

CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def _open_tun_in(netns_name, ifname):
    libc = ctypes.CDLL(None, use_errno=True)
    with open("/var/run/netns/" + netns_name) as ns:
        if libc.setns(ns.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + netns_name)
    fd = os.open("/dev/net/tun", os.O_RDWR)
    import fcntl
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", ifname.encode(), IFF_TUN | IFF_NO_PI))
    os.set_blocking(fd, False)
    return fd


def run_wire(ns_a, ns_b, delay, loss, reorder, seed, stats_path):
    """The forwarder: packets from each TUN go out of the other one `delay` seconds later, a share
    `loss` is dropped, and a share `reorder` is held back by up to half the delay on top. On SIGTERM
    it writes how many packets it forwarded, dropped and held back to stats_path."""
    fa = _open_tun_in(ns_a, "eth0")
    fb = _open_tun_in(ns_b, "eth0")
    peer = {fa: fb, fb: fa}
    rnd = random.Random(seed)
    queue = []
    seq = 0
    counts = {"forwarded": 0, "dropped": 0, "held": 0}

    def stop(*_):
        with open(stats_path, "w") as f:
            json.dump(counts, f)
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    parent = os.getppid()
    while True:
        if os.getppid() != parent:
            stop()  # the test is gone; so is the reason to forward
        now = time.monotonic()
        while queue and queue[0][0] <= now:
            _, _, out, pkt = heapq.heappop(queue)
            with contextlib.suppress(BlockingIOError, OSError):
                os.write(out, pkt)
        timeout = max(0.0, queue[0][0] - now) if queue else 0.5
        ready, _, _ = select.select([fa, fb], [], [], timeout)
        for fd in ready:
            for _ in range(64):
                try:
                    pkt = os.read(fd, 65535)
                except BlockingIOError:
                    break
                if rnd.random() < loss:
                    counts["dropped"] += 1
                    continue
                extra = 0.0
                if rnd.random() < reorder:
                    extra = rnd.random() * delay / 2
                    counts["held"] += 1
                counts["forwarded"] += 1
                seq += 1
                heapq.heappush(queue, (time.monotonic() + delay + extra, seq, peer[fd], pkt))


def _remove_stale_namespaces():
    """Deletes the namespaces of earlier runs whose test process no longer exists."""
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        pid = name[2:name.find("x")] if name.startswith("zf") and "x" in name else ""
        if pid.isdigit() and not os.path.exists("/proc/" + pid):
            subprocess.run(["ip", "netns", "del", name], capture_output=True)


class Link:
    """Two namespaces joined by the emulated link; `run(ns, args)` prefixes for a process inside one."""

    def __init__(self, stats_path, delay=0.1, loss=0.02, reorder=0.05):
        _remove_stale_namespaces()
        self.names = ["zf%dx%s" % (os.getpid(), s) for s in "ab"]
        self.stats_path = stats_path
        self.addrs = ["10.198.0.1", "10.198.0.2"]
        self.wire = None
        try:
            for name, addr, other in zip(self.names, self.addrs, reversed(self.addrs)):
                subprocess.run(["ip", "netns", "add", name], check=True)
                ex = ["ip", "netns", "exec", name]
                subprocess.run(ex + ["ip", "link", "set", "lo", "up"], check=True)
                subprocess.run(ex + ["ip", "tuntap", "add", "dev", "eth0", "mode", "tun"], check=True)
                subprocess.run(ex + ["ip", "addr", "add", addr, "peer", other, "dev", "eth0"], check=True)
                subprocess.run(ex + ["ip", "link", "set", "eth0", "up"], check=True)
            self.wire = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--wire", self.names[0],
                                          self.names[1], str(delay), str(loss), str(reorder), stats_path])
        except Exception:
            self.close()
            raise

    def prefix(self, i):
        return ["ip", "netns", "exec", self.names[i]]

    def close(self):
        """Stops the forwarder; gives its packet counts (None if it was gone already)."""
        counts = None
        if self.wire and self.wire.poll() is None:
            self.wire.terminate()
            self.wire.wait(10)
            with contextlib.suppress(OSError, ValueError):
                with open(self.stats_path) as f:
                    counts = json.load(f)
        for name in self.names:
            subprocess.run(["ip", "netns", "del", name], capture_output=True)
        self.wire = None
        return counts


class LinkTest(FaultCase):
    def test_delay_loss_and_reordering(self):
        if os.geteuid() != 0:
            self.fail("this test creates network namespaces and must run as root")
        src, dst = self.folder("src"), self.folder("dst")
        size = 3 * 1024 * 1024 + 4321
        write_random(os.path.join(src, "slow.bin"), size, seed=11)
        link = Link(os.path.join(self.work, "wire.stats"), delay=0.1, loss=0.02, reorder=0.05)
        try:
            ports = [9009, 9010, 9011, 9012, 9013]
            self.relay(ports, host=link.addrs[0], prefix=link.prefix(0))
            addr = "%s:%d" % (link.addrs[0], ports[0])
            code = "4711-slow-lossy-link"
            common = ["--relay", addr, "--disable-clipboard"]
            # The relay listens inside its namespace, so the wait for its ports runs there too.
            probe = subprocess.run(link.prefix(0) + [sys.executable, "-c",
                                   "import sys; sys.path.insert(0, %r); import test_fault_link as f; "
                                   "f.wait_for_port(%d, %r)" % (os.path.dirname(os.path.abspath(__file__)),
                                                                ports[-1], link.addrs[0])],
                                   capture_output=True, text=True, timeout=HANG)
            self.assertEqual(probe.returncode, 0, probe.stderr)
            s = self.start(common + ["send", "--code", code, "--no-local", "slow.bin"], src, "send",
                           prefix=link.prefix(0))
            self.assertTrue(s.wait_for("Code is:"), s.stderr())
            r = self.start(common + ["--yes", code], dst, "recv", prefix=link.prefix(1))
            self.assertEqual(r.wait(), 0, r.stderr())
            self.assertEqual(s.wait(), 0, s.stderr())
            self.assertTrue(same_file(os.path.join(src, "slow.bin"), os.path.join(dst, "slow.bin")), "file differs")
            # The file really went through the faults: packets were lost and overtaken on the way.
            counts = link.close()
            self.assertIsNotNone(counts, "the link forwarder died")
            self.assertGreater(counts["forwarded"], size // 1500, counts)
            self.assertGreater(counts["dropped"], 0, counts)
            self.assertGreater(counts["held"], 0, counts)
        finally:
            link.close()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--wire":
        a, b, delay, loss, reorder, stats = sys.argv[2:8]
        run_wire(a, b, float(delay), float(loss), float(reorder), seed=7, stats_path=stats)
        sys.exit(0)
    require_binary()
    unittest.main(verbosity=2)
