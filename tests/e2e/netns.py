"""Two test hosts joined by one link, for end-to-end tests that need a LAN.

Each host is a network namespace of its own; the veth pair between them and every address live
inside those namespaces only, so nothing a test sends can reach the machine's real interfaces.
Needs root (CI runs as root).

    with netns.two_hosts() as (a, b):
        p = a.popen([tool, "--ip", "4"], stdout=subprocess.PIPE)
        out = b.run([tool, "--ip", "4"], capture_output=True, text=True)

Namespaces are named "zt<pid>x<n>a"/"...b". They are removed on exit (also on SIGTERM), and ones
left behind by a killed test process are removed the next time a test starts.
"""

import contextlib
import itertools
import os
import signal
import subprocess
import sys
import time

PREFIX = "zt"
_counter = itertools.count()


def require_root():
    """Stops the test with a clear reason (and a failing status) when not run as root."""
    if os.geteuid() != 0:
        sys.exit("FAIL: this test creates network namespaces and must run as root")


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


class Host:
    """One namespace: `name`, its link `ifname`, `ipv4` and (once up) its IPv6 link-local `ipv6`."""

    def __init__(self, name, ifname, ipv4):
        self.name = name
        self.ifname = ifname
        self.ipv4 = ipv4
        self.ipv6 = None
        self._procs = []

    def cmd(self, args):
        return ["ip", "netns", "exec", self.name, *args]

    def run(self, args, **kw):
        """subprocess.run inside this host."""
        return subprocess.run(self.cmd(args), **kw)

    def popen(self, args, **kw):
        """subprocess.Popen inside this host; still running at cleanup means killed."""
        p = subprocess.Popen(self.cmd(args), **kw)
        self._procs.append(p)
        return p

    def _stop_all(self):
        for p in self._procs:
            if p.poll() is None:
                p.kill()
            with contextlib.suppress(Exception):
                p.wait(timeout=10)


def _remove_stale():
    """Deletes namespaces of earlier test processes that no longer exist."""
    listing = _ip("netns", "list", check=False).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        if not (name.startswith(PREFIX) and "x" in name):
            continue
        pid = name[len(PREFIX):name.index("x")]
        if pid.isdigit() and not os.path.exists(f"/proc/{pid}"):
            _ip("netns", "del", name, check=False)


def _wait_ipv6(host):
    """Returns the link-local address once usable (DAD is off, so this is quick)."""
    for _ in range(200):
        out = host.run(["ip", "-6", "-o", "addr", "show", "dev", host.ifname, "scope", "link"],
                       capture_output=True, text=True, check=True).stdout
        if out and "tentative" not in out:
            return out.split()[3].split("/")[0]
        time.sleep(0.02)
    raise RuntimeError(f"no IPv6 link-local address on {host.name}/{host.ifname}")


@contextlib.contextmanager
def two_hosts(ipv4=("10.199.0.1", "10.199.0.2"), prefixlen=24):
    """Yields two Hosts `a` and `b`, links and loopback up, multicast on, IPv4 and IPv6."""
    require_root()
    _remove_stale()
    n = next(_counter)
    a = Host(f"{PREFIX}{os.getpid()}x{n}a", "eth0", ipv4[0])
    b = Host(f"{PREFIX}{os.getpid()}x{n}b", "eth0", ipv4[1])
    previous = signal.getsignal(signal.SIGTERM)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
    created = []
    try:
        for h in (a, b):
            _ip("netns", "add", h.name)
            created.append(h)
            # New links skip duplicate address detection, so IPv6 works at once.
            h.run(["sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"], check=True)
            h.run(["sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0"], check=True)
            h.run(["ip", "link", "set", "lo", "up"], check=True)
        # Made inside a, its peer end placed straight into b: the current namespace never sees it.
        a.run(["ip", "link", "add", a.ifname, "type", "veth", "peer", "name", b.ifname, "netns", b.name],
              check=True, capture_output=True)
        for h in (a, b):
            h.run(["ip", "addr", "add", f"{h.ipv4}/{prefixlen}", "dev", h.ifname], check=True)
            h.run(["ip", "link", "set", h.ifname, "multicast", "on", "up"], check=True)
        for h in (a, b):
            h.ipv6 = _wait_ipv6(h)
        yield a, b
    finally:
        for h in (a, b):
            h._stop_all()
        for h in created:
            _ip("netns", "del", h.name, check=False)
        signal.signal(signal.SIGTERM, previous)
