"""Local discovery between two hosts (network namespaces joined by a veth pair): each side finds
the other's beacon payload and never lists itself, over IPv4 and IPv6."""

import json
import os
import subprocess
import sys
import time
import unittest

import netns

TOOL = os.environ.get("ZORV_DISCOVER_TOOL", "")
# Bounds a broken run; a working one ends as soon as it heard its peer.
HANG_GUARD = 60


def start(host, *args):
    return host.popen([TOOL, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def wait_listening(host, proc, port=9999):
    """Until proc has its discovery socket bound in host: a beacon sent before that is not heard."""
    deadline = time.monotonic() + HANG_GUARD
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise AssertionError("discovery ended before listening: %s" % proc.stderr.read())
        ss = host.run(["ss", "-Hulpn", "sport = :%d" % port], capture_output=True, text=True)
        if "pid=%d," % proc.pid in ss.stdout or "discover" in ss.stdout:
            return
        time.sleep(0.05)
    raise AssertionError("discovery never bound port %d" % port)


def peers(proc):
    out, err = proc.communicate(timeout=HANG_GUARD)
    if proc.returncode != 0:
        raise AssertionError(f"discovery failed ({proc.returncode}): {err}")
    return json.loads(out)


class Discovery(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netns.require_root()
        if not TOOL:
            sys.exit("FAIL: ZORV_DISCOVER_TOOL is not set")

    def test_each_side_finds_the_other(self):
        with netns.two_hosts() as (a, b):
            cases = [
                ("4", a.ipv4, b.ipv4),
                ("6", f"{a.ipv6}%{a.ifname}", f"{b.ipv6}%{b.ifname}"),
            ]
            for ip, addr_a, addr_b in cases:
                with self.subTest(ip=ip):
                    # No time limit: each run ends once it heard one peer.
                    common = ["--ip", ip, "--limit", "1", "--time-limit-ms", "-1"]
                    pa = start(a, *common, "--payload", "zorv9009")
                    pb = start(b, *common, "--payload", "ok")
                    self.assertEqual(peers(pa), [{"address": addr_b, "payload": "ok"}])
                    self.assertEqual(peers(pb), [{"address": addr_a, "payload": "zorv9009"}])

    def test_listen_only_side_is_not_heard(self):
        with netns.two_hosts() as (a, b):
            pb = start(b, "--listen-only", "--limit", "1", "--time-limit-ms", "-1")
            # The other side beacons for half a second only: the listener must be up first.
            wait_listening(b, pb)
            pa = start(a, "--payload", "zorv9010", "--time-limit-ms", "500")
            self.assertEqual(peers(pb), [{"address": a.ipv4, "payload": "zorv9010"}])
            self.assertEqual(peers(pa), [])

    def test_bad_settings_fail_before_any_beacon(self):
        with netns.two_hosts() as (a, _):
            cases = [
                (["--port", "abc"], 'invalid port "abc"'),
                (["--group", "nowhere"], "multicast address nowhere could not be converted to an IP"),
            ]
            for args, err in cases:
                with self.subTest(args=args):
                    r = a.run([TOOL, *args], capture_output=True, text=True, timeout=HANG_GUARD)
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(err, r.stderr)


if __name__ == "__main__":
    unittest.main()
