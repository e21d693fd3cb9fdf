"""A relay under pressure from outside, as a real process in a private network namespace: it survives
running out of threads (a task limit), keeps its memory small when strangers announce huge frames
before any handshake, and stops at once on SIGINT or SIGTERM."""

import os
import pwd
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
import unittest

import test_fault_link as f

NOBODY = "nobody"


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as fh:
        for line in fh:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def tasks_of(uid):
    """Threads that run under uid on this machine: what its process limit counts."""
    n = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.stat("/proc/" + pid).st_uid != uid:
                continue
            n += len(os.listdir("/proc/%s/task" % pid))
        except OSError:
            pass
    return n


def sockets_of(pid):
    fds = "/proc/%d/fd" % pid
    n = 0
    for fd in os.listdir(fds):
        try:
            n += os.readlink(os.path.join(fds, fd)).startswith("socket:")
        except OSError:
            pass
    return n


def nofile_soft(pid):
    with open("/proc/%d/limits" % pid) as fh:
        return [line.split()[3] for line in fh if line.startswith("Max open files")][0]


def set_nofile(pid, value):
    subprocess.run(["prlimit", "--pid", str(pid), "--nofile=%s:" % value], check=True)


class RelayLimitsTest(f.FaultCase):
    def transfer_through(self, common, name, seed):
        src, dst = self.folder("src-" + name), self.folder("dst-" + name)
        f.write_random(os.path.join(src, "big.bin"), 2 * 1024 * 1024 + seed, seed=seed)
        s, r = self.send_then_receive(common, "71%02d-still-serving-well" % seed, src, dst, suffix=name)
        self.assertEqual(r.wait(), 0, r.stderr())
        self.assertEqual(s.wait(), 0, s.stderr())
        self.assertTrue(f.same_file(os.path.join(src, "big.bin"), os.path.join(dst, "big.bin")))

    def test_relay_out_of_threads_refuses_clients_and_goes_on(self):
        if shutil.which("setpriv") is None or shutil.which("prlimit") is None:
            self.fail("setpriv and prlimit (util-linux) are needed")
        uid = pwd.getpwnam(NOBODY).pw_uid
        gid = pwd.getpwnam(NOBODY).pw_gid
        ports = f.free_ports(5)
        # As an ordinary user: root is not held to a task limit. The limit is set by that user too,
        # who may move its own soft limit (a root without CAP_SYS_RESOURCE may not).
        as_nobody = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups"]
        relay = self.start(["relay", "--host", "127.0.0.1", "--ports", ",".join(map(str, ports))], "/", "relay",
                           prefix=as_nobody)
        for port in ports:
            f.wait_for_port(port, proc=relay.p)

        def soft_limit(value):
            subprocess.run(as_nobody + ["prlimit", "--pid", str(relay.p.pid), "--nproc=%s:" % value], check=True)

        # Room for a few more threads of that user, far fewer than the clients below need.
        soft_limit(tasks_of(uid) + 3)
        idle = []
        for _ in range(30):
            c = socket.create_connection(("127.0.0.1", ports[0]))
            idle.append(c)
        self.assertTrue(relay.wait_for("cannot start a thread"), relay.stderr())
        for c in idle:
            c.close()
        self.assertIsNone(relay.p.poll(), relay.stderr())
        with open("/proc/%d/limits" % relay.p.pid) as fh:
            hard = [line.split()[3] for line in fh if line.startswith("Max processes")][0]
        soft_limit(hard)
        self.transfer_through(["--relay", "127.0.0.1:%d" % ports[0], "--disable-clipboard"], "after", 1)
        self.assertIsNone(relay.p.poll(), relay.stderr())
        self.assertNotIn("terminate called", relay.stderr())

    def relay_with_listeners_only(self):
        """A relay whose start-up probes have gone, so that it holds its listeners only."""
        if shutil.which("prlimit") is None:
            self.fail("prlimit (util-linux) is needed")
        relay, ports, common = self.relay_on_free_ports()
        pid = relay.p.pid
        deadline = time.monotonic() + f.HANG
        while sockets_of(pid) > len(ports):
            self.assertLess(time.monotonic(), deadline, "the relay holds on to its probes")
            time.sleep(0.01)
        return relay, ports, common

    def test_relay_out_of_descriptors_says_it_is_busy_and_goes_on(self):
        relay, ports, common = self.relay_with_listeners_only()
        pid = relay.p.pid
        soft = nofile_soft(pid)
        # Room for a few idle strangers only; each holds a descriptor until the handshake bound.
        set_nofile(pid, len(os.listdir("/proc/%d/fd" % pid)) + 6)
        idle = [socket.create_connection(("127.0.0.1", ports[0])) for _ in range(10)]
        self.addCleanup(lambda: [c.close() for c in idle])

        def first_frame(port):
            with socket.create_connection(("127.0.0.1", port)) as c:
                c.settimeout(f.HANG)
                data = b""
                while True:
                    got = c.recv(4096)
                    if not got:
                        return data
                    data += got

        for _ in range(20):
            self.assertEqual(first_frame(ports[0]), struct.pack("<4sI", b"zorv", 10) + b"relay busy", relay.stderr())
        # A sender told so says so, rather than waiting for a handshake that never comes.
        src = self.folder("src-busy")
        f.write_random(os.path.join(src, "big.bin"), 1000, seed=3)
        s = self.start(common + ["send", "--code", "7133-told-relay-busy", "--no-local", "big.bin"], src, "send-busy")
        err = self.assert_failed_cleanly(s, "relay busy")
        self.assertNotIn("password mismatch", err)
        # The relay says it once per interval, not per client.
        self.assertEqual(relay.stderr().count("out of file descriptors"), 1, relay.stderr())
        self.assertIsNone(relay.p.poll(), relay.stderr())
        for c in idle:
            c.close()
        set_nofile(pid, soft)
        self.transfer_through(common, "after-busy", 3)

    def test_data_ports_busy_after_the_key_exchange_say_so_not_a_wrong_code(self):
        # The pair meets on the first port and agrees on a key; then the relay has no descriptor
        # left for their data connections. That is a busy relay, not a wrong code phrase or a
        # failed key exchange, and the side told so by its peer hears why.
        relay, ports, common = self.relay_with_listeners_only()
        pid = relay.p.pid
        soft = nofile_soft(pid)
        busy_seen = False
        # A descriptor freed meanwhile (a client's second address given up) lets the relay serve
        # the pair after all; that is right too, so the case is tried until the relay is busy.
        for attempt in range(10):
            set_nofile(pid, soft)
            src, dst = self.folder("src-data-busy-%d" % attempt), self.folder("dst-data-busy-%d" % attempt)
            f.write_random(os.path.join(src, "big.bin"), 1000, seed=4)
            code = "7134-data-ports-busy-%d" % attempt
            s = self.start(common + ["send", "--code", code, "--no-local", "big.bin"], src, "send-%d" % attempt)
            self.assertTrue(s.wait_for("Code is"), s.stderr())
            # The code shows before the sender has joined its room: wait for its connection.
            deadline = time.monotonic() + f.HANG
            while sockets_of(pid) < len(ports) + 1:
                self.assertLess(time.monotonic(), deadline, "the sender never reached the relay")
                time.sleep(0.01)
            # One descriptor more: the receiver's connection to the first port, none for the data.
            set_nofile(pid, len(os.listdir("/proc/%d/fd" % pid)) + 1)
            r = self.start(common + ["--yes", code], dst, "recv-%d" % attempt)
            if s.wait() == 0 and r.wait() == 0:
                self.assertTrue(f.same_file(os.path.join(src, "big.bin"), os.path.join(dst, "big.bin")))
                continue
            # A port whose held-back descriptors were all taken meanwhile cannot even say that it is
            # busy: its client waits out the handshake. That says nothing about the words.
            r.wait()
            if any("i/o timeout" in p.stderr() and "relay busy" not in p.stderr() for p in (s, r)):
                self.assertFalse(os.path.exists(os.path.join(dst, "big.bin")))
                continue
            for proc in (s, r):
                err = self.assert_failed_cleanly(proc, "relay busy", "try again later")
                for wrong in ("pake not successful", "password mismatch", "codes", "code phrase"):
                    self.assertNotIn(wrong, err)
            self.assertFalse(os.path.exists(os.path.join(dst, "big.bin")))
            busy_seen = True
            break
        self.assertTrue(busy_seen, "the relay always found room for the data connections")
        self.assertIsNone(relay.p.poll(), relay.stderr())

    def test_strangers_announcing_huge_frames_leave_the_relay_small(self):
        relay, ports, common = self.relay_on_free_ports()
        before = status_kib(relay.p.pid, "VmRSS")
        announced = struct.pack("<4sI", b"zorv", 64 << 20)
        chunk = os.urandom(1 << 20)

        def stranger():
            # 6 MiB of a frame that claims 64 MiB, sent before any handshake.
            try:
                with socket.create_connection(("127.0.0.1", ports[0])) as c:
                    c.sendall(announced)
                    for _ in range(6):
                        c.sendall(chunk)
                    c.shutdown(socket.SHUT_WR)
                    c.settimeout(f.HANG)
                    while c.recv(65536):
                        pass
            except OSError:
                pass  # refused: the relay closed on us

        workers = [threading.Thread(target=stranger) for _ in range(40)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
        grown = status_kib(relay.p.pid, "VmHWM") - before
        self.assertLess(grown, 64 * 1024, "the relay's peak memory grew by %d KiB" % grown)
        # It still serves.
        self.transfer_through(common, "then", 2)

    def test_interrupted_relay_stops_at_once(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                ports = f.free_ports(5)
                relay = self.start(["--debug", "relay", "--host", "127.0.0.1", "--ports", ",".join(map(str, ports))],
                                   self.work, "relay-" + sig.name)
                for port in ports:
                    f.wait_for_port(port, proc=relay.p)
                relay.signal(sig)
                relay.wait()
                # Stopped by its own hand (every port's rooms cleaned up), not cut off after a grace.
                self.assertEqual(relay.stderr().count("room cleanup stopped"), len(ports), relay.stderr())


if __name__ == "__main__":
    f.require_binary()
    f.ensure_private_netns()
    unittest.main(verbosity=2)
