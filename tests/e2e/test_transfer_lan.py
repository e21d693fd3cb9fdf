"""A receiver on another host of the LAN finds the sender by discovery and the transfer runs through
the sender's own relay, while no public relay can be reached by either side."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import netns
import test_transfer as t
import zorvtest

DISCOVER = os.environ.get("ZORV_DISCOVER_TOOL", "")


class LanTransferTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zorv-e2e-lan-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.src, self.dst = os.path.join(self.work, "src"), os.path.join(self.work, "dst")
        os.makedirs(self.src)
        os.makedirs(self.dst)

    def transfer(self, a, b, common, size, seed, recv_flags=(), beacon=False, send_env=None):
        """Sends lan.bin from host a, receives it on host b; both must succeed. Gives the receiver's stderr.
        With beacon, the receiver starts only once host b hears the sender's beacon: its own look
        for a sender is short, and a sender still starting up under load would be missed."""
        zorvtest.write_random(os.path.join(self.src, "lan.bin"), size, seed=seed)
        err_path = os.path.join(self.work, "send.err")
        with open(err_path, "wb") as out:
            sender = a.popen([t.TOOL, "send"] + common + ["lan.bin"], cwd=self.src, stdout=subprocess.DEVNULL,
                             stderr=out, env=send_env)
        if beacon:
            heard = b.run([DISCOVER, "--listen-only", "--limit", "1", "--time-limit-ms", str(zorvtest.HANG * 1000)],
                          capture_output=True, text=True, timeout=zorvtest.HANG + 30)
            self.assertIn('"zorv', heard.stdout, heard.stderr)
        r = b.run([t.TOOL, "receive", "--yes", *recv_flags] + common, cwd=self.dst, capture_output=True, text=True,
                  timeout=zorvtest.HANG)
        self.assertEqual(r.returncode, 0, r.stderr)
        rc = sender.wait(60)
        with open(err_path) as f:
            self.assertEqual(rc, 0, f.read())
        return r.stderr

    def assert_arrived(self):
        self.assertTrue(zorvtest.same_file(os.path.join(self.src, "lan.bin"), os.path.join(self.dst, "lan.bin")),
                        "file differs")

    def test_discovery_and_local_relay(self):
        # Nothing listens on port 1: the public relay is unreachable on both hosts.
        common = ["--code", "5678-lima-mike-november", "--relay", "127.0.0.1:1"]
        with netns.two_hosts() as (a, b):
            err = self.transfer(a, b, common, 3 * 1024 * 1024 + 7, seed=9, beacon=True)
            line = [x for x in err.splitlines() if x.startswith("Receiving (<-")]
            self.assertTrue(line and (a.ipv4 in line[0] or a.ipv6 in line[0]), err)
        self.assert_arrived()

    def test_address_exchange_moves_to_the_senders_relay(self):
        # The sender's link has no multicast, so it sends no beacon there: the receiver meets it on
        # the relay, asks for its addresses and moves over to the sender's own relay. The sender's
        # listen() is slow, as on a loaded machine: its own relay's port was offered before that
        # relay listened, and the receiver's one dial to it was refused.
        slow = os.environ["ZORV_SLOW_LISTEN"]
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        send_env = dict(os.environ, LD_PRELOAD=slow, ASAN_OPTIONS=asan)  # a preload comes before ASan's runtime
        with netns.two_hosts() as (a, b):
            a.run(["ip", "link", "set", a.ifname, "multicast", "off"], check=True)
            relay = a.popen([t.TOOL, "relay", "--host", a.ipv4, "--ports", "9009,9010,9011,9012,9013"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            a.run(["python3", "-c", "import sys; sys.path.insert(0, %r); import zorvtest; "
                   "zorvtest.wait_for_port(9013, %r)" % (os.path.dirname(os.path.abspath(__file__)), a.ipv4)],
                  check=True)
            common = ["--code", "5679-oscar-papa-quebec", "--relay", a.ipv4 + ":9009"]
            err = self.transfer(a, b, common, 2 * 1024 * 1024 + 3, seed=10, recv_flags=["--debug"], send_env=send_env)
            self.assertIn("local connection established to %s:" % a.ipv4, err)
            relay.terminate()
        self.assert_arrived()


if __name__ == "__main__":
    if not t.TOOL or not DISCOVER:
        print("ZORV_TRANSFER_TOOL or ZORV_DISCOVER_TOOL is not set", file=sys.stderr)
        sys.exit(1)
    netns.require_root()
    unittest.main(verbosity=2)
