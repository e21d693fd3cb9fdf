"""The receiver's disk fills up: both sides end with a clear error and status 1 (not a signal), the
partial file stays, and once there is room again a second run resumes it to a byte-identical copy.

The small disk is a tmpfs mounted in a private mount namespace, so nothing outside the test sees it.
"""

import os
import subprocess
import sys
import unittest

import test_fault_link as f


class DiskFullTest(f.FaultCase):
    def mounted(self, size):
        dst = self.folder("dst")
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%d" % size, "tmpfs", dst], check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", dst], check=False)
        return dst

    def test_disk_full_then_resumed(self):
        # The disk ends at a chunk boundary: every chunk is either written whole or not at all.
        self.fill_then_resume(disk=8 << 20, size=12 << 20)

    def test_chunk_cut_short_by_a_full_disk_then_resumed(self):
        # The disk ends 12 KiB into a chunk, so that chunk is written in part: it must not pass the
        # resume scan as present.
        self.fill_then_resume(disk=(8 << 20) + (12 << 10), size=12 << 20)

    # A file of more than 16 MiB is hashed as it lands by a thread that reads back what the workers
    # wrote: the full disk stops the writes under it, at a chunk boundary or inside a chunk.
    def test_large_file_disk_full_then_resumed(self):
        self.fill_then_resume(disk=24 << 20, size=40 << 20)

    def test_large_file_chunk_cut_short_then_resumed(self):
        self.fill_then_resume(disk=(24 << 20) + (12 << 10), size=40 << 20)

    def fill_then_resume(self, disk, size):
        src = self.folder("src")
        dst = self.mounted(disk)
        f.write_random(os.path.join(src, "big.bin"), size, seed=31)
        target = os.path.join(dst, "big.bin")
        code = "4713-disk-is-full"
        _, _, common = self.relay_on_free_ports()

        s, r = self.send_then_receive(common, code, src, dst)
        self.assert_failed_cleanly(r, "No space left on device")
        self.assert_failed_cleanly(s, "refusing files")
        self.assertTrue(os.path.exists(target), "the partial file is gone")
        self.assertFalse(f.same_file(os.path.join(src, "big.bin"), target))

        # Room again: the partial file is offered for resuming and completed.
        subprocess.run(["mount", "-o", "remount,size=%d" % (size + (20 << 20)), dst], check=True)
        self.assert_resumed(common, code, src, dst)


if __name__ == "__main__":
    f.require_binary()
    f.ensure_private_netns(extra=["-m"])
    unittest.main(verbosity=2)
