"""What the end-to-end tests share: a private network namespace, free loopback ports, random files,
and processes whose output is collected in files."""

import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HANG = 120  # seconds before a process counts as hung: a guard, not a measurement


def ensure_private_netns(extra=()):
    """Re-runs the calling script in a fresh network namespace (loopback up), plus `extra` unshare flags."""
    if os.environ.get("ZORV_IN_NETNS") == "1":
        return
    if shutil.which("unshare") is None:
        sys.exit("FAIL: unshare not available")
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


# Ports the programs use by default: a test that starts one on its defaults must find them free.
_FIXED_PORTS = frozenset(range(9009, 9014)) | {9999}
_handed_out = set()


def port_span():
    """Where free_ports draws from: below the ephemeral range, so that no outgoing connection (of
    this test or any other process in the namespace) takes a port as its source between the time it
    is handed out and the time its owner binds it."""
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
    except (OSError, ValueError):
        low, high = 32768, 60999
    if low > 2048:
        return max(1024, low // 2), low
    return high + 1, 65536  # an ephemeral range that starts this low leaves only the space above it


def free_ports(n, host="127.0.0.1"):
    """n different ports that nothing listens on right now, outside the ephemeral range and never
    handed out before by this process (an earlier one may be about to be bound by a slow starter)."""
    lo, hi = port_span()
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    rnd = random.SystemRandom()
    ports, socks = [], []
    try:
        for _ in range(20 * n + 1000):
            if len(ports) == n:
                break
            p = rnd.randrange(lo, hi)
            if p in _handed_out or p in _FIXED_PORTS or p in ports:
                continue
            s = socket.socket(family)
            try:
                s.bind((host, p))
            except OSError:
                s.close()
                continue
            socks.append(s)
            ports.append(p)
    finally:
        for s in socks:
            s.close()
    if len(ports) < n:
        raise AssertionError("only %d of %d free ports in %d-%d" % (len(ports), n, lo, hi - 1))
    _handed_out.update(ports)
    return ports


def wait_for_port(port, host="127.0.0.1", proc=None):
    """Waits until something accepts on host:port; fails at once if proc (a Popen) ends first."""
    for _ in range(3000):
        if proc is not None and proc.poll() is not None:
            raise AssertionError("process ended before listening on %s:%d" % (host, port))
        with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
            s.settimeout(0.2)
            if s.connect_ex((host, port)) == 0:
                return
        time.sleep(0.02)
    raise AssertionError("nothing listens on %s:%d" % (host, port))


class Proc:
    """A running process whose output goes to files (no pipe can fill up and stall it)."""

    def __init__(self, args, cwd, name="proc", env=None, stdin_text=None, prefix=()):
        self.dir = tempfile.mkdtemp(prefix="zorv-e2e-out-")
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

    def signal(self, sig):
        self.p.send_signal(sig)

    def kill(self):
        self.p.send_signal(signal.SIGKILL)
        self.p.wait()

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

    def wait_stdout_line(self, prefix, timeout=HANG):
        """The first whole stdout line that starts with prefix: a line can be read while it is
        still being written, so only one ended by its newline counts."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            ended = self.p.poll() is not None
            for line in self.stdout().splitlines(keepends=True):
                if line.startswith(prefix) and line.endswith("\n"):
                    return line.rstrip("\n")
            if ended:
                break
            time.sleep(0.02)
        raise AssertionError("no line %r on stdout; stderr:\n%s" % (prefix, self.stderr()))

    def close(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        self.out.close()
        self.err.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def sanitizer_reports(procs):
    """Closes every process (killing those still running) and gives the stderr of those a sanitizer
    reported on."""
    reports = []
    for p in procs:
        if p.p.poll() is None:
            p.p.kill()
            p.p.wait()
        if "Sanitizer" in p.stderr():
            reports.append(p.stderr())
        p.close()
    return reports
