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
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import zorvtest
from zorvtest import HANG, Proc, free_ports, same_file, wait_for_port, write_random  # noqa: F401 (for the other fault tests)

ZORV = os.environ.get("ZORV_BIN", "")


def require_binary():
    if not ZORV:
        sys.exit("FAIL: ZORV_BIN is not set")


def ensure_private_netns(extra=()):
    """The shared re-run in a private namespace, refused up front without root (the fault tests add
    namespaces of their own)."""
    if os.environ.get("ZORV_IN_NETNS") != "1" and os.geteuid() != 0:
        sys.exit("FAIL: this test needs root for its namespaces")
    zorvtest.ensure_private_netns(extra)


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


def resume_percent(stderr):
    """The share of the file a receiver already had when it resumed or offered to (None: neither)."""
    m = re.search(r"Resume '[^']*' \(([0-9.]+)%\)\?|Resuming '[^']*' \(([0-9.]+)% already here\)", stderr)
    if m:
        return float(m.group(1) or m.group(2))
    return None


class FaultCase(unittest.TestCase):
    """Per test: a work folder, a config folder, and every process started is killed at the end."""

    def setUp(self):
        require_binary()
        self.work = tempfile.mkdtemp(prefix="zorv-fault-")
        # A cleanup runs after tearDown and after the ones a test adds (unmounting a folder in the
        # work folder), and also when setUp fails halfway.
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.env = dict(os.environ, ZORV_CONFIG_DIR=os.path.join(self.work, "config"), COLUMNS="100")
        for v in ("ZORV_SECRET", "ZORV_RELAY", "ZORV_RELAY6", "ZORV_PASS", "ZORV_PORTS", "ZORV_PORT",
                  "SOCKS5_PROXY", "HTTP_PROXY"):
            self.env.pop(v, None)
        self.procs = []
        self.addCleanup(lambda: [p.close() for p in self.procs])  # also those of a setUp that failed

    def tearDown(self):
        self.assertEqual(zorvtest.sanitizer_reports(self.procs), [], "a sanitizer reported a fault")

    def start(self, args, cwd, name, stdin_text=None, prefix=(), env=None, binary=None):
        p = Proc([binary or ZORV] + list(args), cwd, name, env=env or self.env, stdin_text=stdin_text, prefix=prefix)
        self.procs.append(p)
        return p

    def relay(self, ports, host="127.0.0.1", prefix=()):
        p = self.start(["relay", "--host", host, "--ports", ",".join(map(str, ports))], self.work, "relay",
                       prefix=prefix)
        if not prefix:
            for port in ports:
                wait_for_port(port, host, p.p)
        return p

    def relay_on_free_ports(self):
        """A relay on five free loopback ports; gives it, its ports and the options that point at it.
        A port found free can be taken before the relay binds it (as the source port of another
        test's connection, under load): then the relay starts again on other ports."""
        for attempt in range(5):
            ports = free_ports(5)
            try:
                return self.relay(ports), ports, ["--relay", "127.0.0.1:%d" % ports[0], "--disable-clipboard"]
            except AssertionError:
                if attempt == 4 or "address already in use" not in self.procs[-1].stderr():
                    raise

    def send_then_receive(self, common, code, src, dst, suffix="", send_flags=(), stdin_text=None,
                          name="big.bin", prefixes=((), ())):
        """A sender of src/name (its code shown), then a receiver into dst; both running."""
        s = self.start(common + list(send_flags) + ["send", "--code", code, "--no-local", name], src, "send" + suffix,
                       prefix=prefixes[0])
        self.assertTrue(s.wait_for("Code is:"), s.stderr())
        r = self.start(common + ["--yes", code], dst, "recv" + suffix, stdin_text=stdin_text, prefix=prefixes[1])
        return s, r

    def assert_resumed(self, common, code, src, dst, name="big.bin"):
        """A second run is offered to resume the partial file and completes it byte-identical."""
        s, r = self.send_then_receive(common, code, src, dst, suffix="2", stdin_text="y\n", name=name)
        self.assertEqual(r.wait(), 0, r.stderr())
        self.assertEqual(s.wait(), 0, s.stderr())
        # Only the missing part travels again: the file was offered with some of it already there.
        self.assertGreater(resume_percent(r.stderr()) or 0, 0, r.stderr())
        self.assertTrue(same_file(os.path.join(src, name), os.path.join(dst, name)),
                        "resumed file differs:\n" + r.stderr())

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
                                   "import sys; sys.path.insert(0, %r); import zorvtest; "
                                   "zorvtest.wait_for_port(%d, %r)" % (os.path.dirname(os.path.abspath(__file__)),
                                                                ports[-1], link.addrs[0])],
                                   capture_output=True, text=True, timeout=HANG)
            self.assertEqual(probe.returncode, 0, probe.stderr)
            s, r = self.send_then_receive(common, code, src, dst, name="slow.bin",
                                          prefixes=(link.prefix(0), link.prefix(1)))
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
