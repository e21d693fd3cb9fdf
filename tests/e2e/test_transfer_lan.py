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


class LanTransferTest(unittest.TestCase):
    def test_discovery_and_local_relay(self):
        work = tempfile.mkdtemp(prefix="zorv-e2e-lan-")
        src, dst = os.path.join(work, "src"), os.path.join(work, "dst")
        os.makedirs(src)
        os.makedirs(dst)
        t.write_random(os.path.join(src, "lan.bin"), 3 * 1024 * 1024 + 7, seed=9)
        code = "5678-lima-mike-november"
        # Nothing listens on port 1: the public relay is unreachable on both hosts.
        common = ["--code", code, "--relay", "127.0.0.1:1"]
        try:
            with netns.two_hosts() as (a, b):
                err_path = os.path.join(work, "send.err")
                with open(err_path, "wb") as out:
                    sender = a.popen([t.TOOL, "send"] + common + ["lan.bin"], cwd=src, stdout=subprocess.DEVNULL,
                                     stderr=out)
                r = b.run([t.TOOL, "receive", "--yes"] + common, cwd=dst, capture_output=True, text=True,
                          timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                rc = sender.wait(60)
                with open(err_path) as f:
                    self.assertEqual(rc, 0, f.read())
                line = [x for x in r.stderr.splitlines() if x.startswith("Receiving (<-")]
                self.assertTrue(line and (a.ipv4 in line[0] or a.ipv6 in line[0]), r.stderr)
            with open(os.path.join(src, "lan.bin"), "rb") as x, open(os.path.join(dst, "lan.bin"), "rb") as y:
                self.assertTrue(x.read() == y.read(), "file differs")
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_address_exchange_moves_to_the_senders_relay(self):
        # The sender's link has no multicast, so it sends no beacon there: the receiver meets it on
        # the relay, asks for its addresses and moves over to the sender's own relay.
        work = tempfile.mkdtemp(prefix="zorv-e2e-lan-")
        src, dst = os.path.join(work, "src"), os.path.join(work, "dst")
        os.makedirs(src)
        os.makedirs(dst)
        t.write_random(os.path.join(src, "lan.bin"), 2 * 1024 * 1024 + 3, seed=10)
        try:
            with netns.two_hosts() as (a, b):
                a.run(["ip", "link", "set", a.ifname, "multicast", "off"], check=True)
                relay = a.popen([t.TOOL, "relay", "--host", a.ipv4, "--ports", "9009,9010,9011,9012,9013"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                a.run(["python3", "-c", "import sys; sys.path.insert(0, %r); import test_transfer as t; "
                       "t.wait_for_port(9013, %r)" % (os.path.dirname(os.path.abspath(__file__)), a.ipv4)],
                      check=True)
                common = ["--code", "5679-oscar-papa-quebec", "--relay", a.ipv4 + ":9009"]
                err_path = os.path.join(work, "send.err")
                with open(err_path, "wb") as out:
                    sender = a.popen([t.TOOL, "send"] + common + ["lan.bin"], cwd=src, stdout=subprocess.DEVNULL,
                                     stderr=out)
                r = b.run([t.TOOL, "receive", "--yes", "--debug"] + common, cwd=dst, capture_output=True,
                          text=True, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr)
                rc = sender.wait(60)
                with open(err_path) as f:
                    self.assertEqual(rc, 0, f.read())
                self.assertIn("local connection established to %s:" % a.ipv4, r.stderr)
                relay.terminate()
            with open(os.path.join(src, "lan.bin"), "rb") as x, open(os.path.join(dst, "lan.bin"), "rb") as y:
                self.assertTrue(x.read() == y.read(), "file differs")
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    if not t.TOOL:
        print("ZORV_TRANSFER_TOOL is not set", file=sys.stderr)
        sys.exit(1)
    netns.require_root()
    unittest.main(verbosity=2)
