"""A transfer that stalls for longer than a chunk may take: both sides end with a clear error instead
of waiting for ever, and a later run resumes the partial file.

The stall is made exact by a forwarder between the receiver and the relay: it passes every byte
until a few MiB of chunks have gone by, then lets each data connection deliver the start of a chunk
and holds the rest, as a relay that is stopped mid-chunk would, and goes on after a while. A second
case stops the sender itself (SIGSTOP, then SIGCONT): wherever that catches it, neither side hangs.
"""

import os
import signal
import socket
import struct
import threading
import time
import unittest

import test_fault_link as f
from test_fault_relay import _written as written

STALL = 15  # seconds: longer than the 10 s a chunk's payload may take
STALL_AFTER = 4 * 1024 * 1024


class Forwarder:
    """Listens on 127.0.0.1:port for each port and forwards to host:port. Connections to the data
    ports (all but the first) are held mid-chunk once `STALL_AFTER` bytes went to the receiver."""

    def __init__(self, ports, host):
        self.host = host
        self.data_ports = set(ports[1:])
        self.lock = threading.Lock()
        self.delivered = 0
        self.stalled = threading.Event()  # set once: every data connection holds from then on
        self.held = 0  # data connections that hold a chunk cut short
        self.resume = threading.Event()
        self.listeners = []
        self.socks = []
        for port in ports:
            ls = socket.socket()
            ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            ls.bind(("127.0.0.1", port))
            ls.listen(64)
            self.listeners.append(ls)
            threading.Thread(target=self.accept, args=(ls, port), daemon=True).start()

    def accept(self, ls, port):
        while True:
            try:
                down, _ = ls.accept()
            except OSError:
                return
            up = socket.create_connection((self.host, port))
            with self.lock:
                self.socks += [down, up]
            threading.Thread(target=self.pump, args=(down, up, False), daemon=True).start()
            threading.Thread(target=self.pump, args=(up, down, port in self.data_ports), daemon=True).start()

    def pump(self, src, dst, frames):
        """Copies src to dst; with frames, follows the frame layout so as to hold inside a payload."""
        need, header, in_payload, held = 8, b"", False, False
        try:
            while True:
                buf = src.recv(65536)
                if not buf:
                    break
                if not frames or held:
                    dst.sendall(buf)
                    continue
                while buf:
                    if self.stalled.is_set() and in_payload and need > 1:
                        cut = min(len(buf), need - 1)
                        dst.sendall(buf[:cut])  # the start of a chunk, and then nothing
                        held = True
                        with self.lock:
                            self.held += 1
                        self.resume.wait()
                        dst.sendall(buf[cut:])
                        break
                    take = min(len(buf), need)
                    part, buf = buf[:take], buf[take:]
                    dst.sendall(part)
                    need -= take
                    if not in_payload:
                        header += part
                        if need == 0:
                            n = struct.unpack("<I", header[4:8])[0]
                            header = b""
                            need, in_payload = (n, True) if n > 0 else (8, False)
                    elif need == 0:
                        need, in_payload = 8, False
                    with self.lock:
                        self.delivered += take
                        if self.delivered >= STALL_AFTER:
                            self.stalled.set()
        except OSError:
            pass
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.resume.set()
        for s in self.listeners:
            s.close()
        with self.lock:
            for s in self.socks:
                s.close()


class StallTest(f.FaultCase):
    def test_relay_stalled_mid_chunk_ends_both_sides_then_resumes(self):
        src, dst = self.folder("src"), self.folder("dst")
        size = 48 * 1024 * 1024 + 123
        f.write_random(os.path.join(src, "big.bin"), size, seed=51)
        ports = f.free_ports(5)
        self.relay(ports, host="127.0.0.2")
        fwd = Forwarder(ports, "127.0.0.2")
        self.addCleanup(fwd.close)
        code = "6101-stuck-in-the-middle"
        direct = ["--relay", "127.0.0.2:%d" % ports[0], "--disable-clipboard"]
        s = self.start(direct + ["--throttleUpload", "16M", "send", "--code", code, "--no-local", "big.bin"], src, "send")
        self.assertTrue(s.wait_for("Code is:"), s.stderr())
        r = self.start(["--relay", "127.0.0.1:%d" % ports[0], "--disable-clipboard", "--yes", code], dst, "recv")
        self.assertTrue(fwd.stalled.wait(f.HANG), r.stderr())
        # Both sides end on their own while the forwarder still holds every data connection.
        rerr = self.assert_failed_cleanly(r, "transfer stalled")
        serr = self.assert_failed_cleanly(s, "transfer stalled")
        self.assertFalse(fwd.resume.is_set())
        fwd.close()
        self.assertNotIn("Sanitizer", rerr + serr)
        self.assertFalse(f.same_file(os.path.join(src, "big.bin"), os.path.join(dst, "big.bin")))
        self.assert_resumed(direct, code, src, dst)

    def test_sender_stopped_then_continued_never_hangs(self):
        src, dst = self.folder("src"), self.folder("dst")
        size = 64 * 1024 * 1024 + 11
        f.write_random(os.path.join(src, "big.bin"), size, seed=52)
        _, _, common = self.relay_on_free_ports()
        code = "6102-paused-then-going"
        s, r = self.send_then_receive(common, code, src, dst, send_flags=["--throttleUpload", "16M"])
        target = os.path.join(dst, "big.bin")
        self.assertTrue(r.wait_for("Receiving (<-"), r.stderr())
        for _ in range(6000):
            if os.path.exists(target) and written(target) > size // 8:
                break
            time.sleep(0.01)
        s.signal(signal.SIGSTOP)
        time.sleep(STALL)  # the stall itself: a pause longer than any chunk may take
        s.signal(signal.SIGCONT)
        rc_r, rc_s = r.wait(), s.wait()
        if rc_r == 0:
            # Stopped between chunks: nothing was cut, the transfer simply went on.
            self.assertEqual(rc_s, 0, s.stderr())
        else:
            self.assert_failed_cleanly(r, "transfer stalled")
            self.assert_failed_cleanly(s, "transfer stalled")
            self.assert_resumed(common, code, src, dst)
        self.assertTrue(f.same_file(os.path.join(src, "big.bin"), target))


if __name__ == "__main__":
    f.require_binary()
    f.ensure_private_netns()
    unittest.main(verbosity=2)
