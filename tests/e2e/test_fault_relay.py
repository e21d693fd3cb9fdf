"""The relay dies in the middle of a transfer: both sides end with an error (status 1), neither
reports success, and a second run through a new relay resumes the partial file and completes it."""

import os
import signal
import sys
import time
import unittest

import test_fault_link as f


# How a side reports the connection it lost (the read, or a write, that found it gone).
LOST = ("EOF", "broken pipe", "connection reset by peer")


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
            self.assertTrue(err.rstrip().endswith(LOST), err[-500:])
        self.assertFalse(f.same_file(os.path.join(src, "big.bin"), target), "the file arrived whole after all")

        # A new relay on the same ports: the receiver is offered to resume, and the result is whole.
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
