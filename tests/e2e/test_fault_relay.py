"""The relay dies in the middle of a transfer: both sides end with an error (status 1) that says the
connection was lost and what to do, neither reports success, and a second run through a new relay
resumes the partial file and completes it. A relay that is stopped (SIGSTOP) instead ends both
sides as a stalled transfer, the sender as soon as the receiver."""

import os
import signal
import sys
import time
import unittest

import test_fault_link as f


LOST = "the connection to the other side was lost (the relay or the other computer went away); " \
       "run the transfer again to resume it"


class RelayKilledTest(f.FaultCase):
    def test_relay_killed_then_resumed(self):
        src, dst = self.folder("src"), self.folder("dst")
        size = 24 * 1024 * 1024 + 777
        f.write_random(os.path.join(src, "big.bin"), size, seed=21)
        target = os.path.join(dst, "big.bin")
        code = "4712-relay-goes-away"
        relay, ports, common = self.relay_on_free_ports()
        s, r = self.send_then_receive(common, code, src, dst, send_flags=["--throttleUpload", "3M"])
        self.assertTrue(r.wait_for("Receiving (<-"), r.stderr())
        # Kill it once a good part (not all) of the file has arrived.
        for _ in range(3000):
            if os.path.exists(target) and os.path.getsize(target) == size and _written(target) > size // 8:
                break
            time.sleep(0.01)
        relay.p.send_signal(signal.SIGKILL)
        relay.wait()
        for p in (s, r):
            err = self.assert_failed_cleanly(p)
            # The last line says what happened, not the socket's word for it.
            self.assertTrue(err.rstrip().endswith(LOST), err[-500:])
        self.assertFalse(f.same_file(os.path.join(src, "big.bin"), target), "the file arrived whole after all")

        # A new relay on the same ports: the receiver is offered to resume, and the result is whole.
        self.relay(ports)
        self.assert_resumed(common, code, src, dst)

    def test_relay_stopped_ends_both_sides_then_resumed(self):
        src, dst = self.folder("src"), self.folder("dst")
        # More than every socket buffer on the way holds, so the sender still has data to send.
        size = 160 * 1024 * 1024 + 99
        f.write_random(os.path.join(src, "big.bin"), size, seed=22)
        target = os.path.join(dst, "big.bin")
        code = "4713-relay-stands-still"
        relay, ports, common = self.relay_on_free_ports()
        s, r = self.send_then_receive(common, code, src, dst, send_flags=["--throttleUpload", "12M"])
        self.assertTrue(r.wait_for("Receiving (<-"), r.stderr())
        for _ in range(3000):
            if os.path.exists(target) and os.path.getsize(target) == size and _written(target) > size // 16:
                break
            time.sleep(0.01)
        relay.p.send_signal(signal.SIGSTOP)
        try:
            # The sender does not wait for ever on a relay that takes nothing more.
            serr = self.assert_failed_cleanly(s, "transfer stalled: connection ")
            self.assertNotIn("context canceled", serr)
        finally:
            relay.p.send_signal(signal.SIGKILL)
            relay.wait()
        # The receiver ends as stalled when the stop caught a chunk halfway; between two chunks,
        # which may come a minute apart from a throttled sender, it waits until the relay goes.
        rerr = self.assert_failed_cleanly(r)
        self.assertTrue("transfer stalled" in rerr or rerr.rstrip().endswith(LOST), rerr[-500:])
        self.assertFalse(f.same_file(os.path.join(src, "big.bin"), target), "the file arrived whole after all")
        self.relay(ports)
        self.assert_resumed(common, code, src, dst)


def _written(path):
    """Bytes that are not part of an all-zero 32 KiB block: roughly what has arrived so far."""
    n = 0
    zero = bytes(32768)
    with open(path, "rb") as fh:
        while True:
            b = fh.read(32768)
            if not b:
                return n
            if b != zero[:len(b)]:
                n += len(b)


if __name__ == "__main__":
    f.require_binary()
    f.ensure_private_netns()
    unittest.main(verbosity=2)
