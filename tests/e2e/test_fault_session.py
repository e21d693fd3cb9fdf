"""How a session starts, with real processes in a private network namespace: two receivers with the
same code get one session between them; different code phrases are named as the cause; a successful
transfer ends without an error line. (A receiver that waits for a late sender: test_fault_late_sender.)"""

import os
import signal
import time
import unittest

import test_fault_link as f

# The sender's own relays, on ports nothing else in this namespace uses.
LOCAL_PORT = 9009
LOCAL_RELAY = ["--port", str(LOCAL_PORT), "--transfers", "4"]
MISMATCH = "key exchange failed, most likely because the code phrases differ"


class SessionCase(f.FaultCase):
    """A relay on free ports, a source and a destination folder, and the two commands."""

    def setUp(self):
        super().setUp()
        self.relay_proc, self.ports, self.common = self.relay_on_free_ports()
        self.src, self.dst = self.folder("src"), self.folder("dst")

    def receive(self, code, dst, name="recv", extra=()):
        return self.start(self.common + ["--yes"] + list(extra) + [code], dst, name)

    def send(self, code, names, extra=(), name="send", before=()):
        return self.start(self.common + list(before) + ["send", "--code", code] + list(extra) + list(names), self.src,
                          name)

    def assert_success(self, *procs):
        for p in procs:
            self.assertEqual(p.wait(), 0, p.stderr())


class SessionStartTest(SessionCase):
    def test_second_receiver_with_the_same_code_is_refused(self):
        size = 40 * 1024 * 1024 + 9
        f.write_random(os.path.join(self.src, "shared.bin"), size, seed=33)
        code = "5103-two-takers-race"
        s = self.send(code, ["shared.bin"], LOCAL_RELAY, before=["--debug", "--throttleUpload", "8M"])
        self.assertTrue(s.wait_for("Code is:"), s.stderr())
        f.wait_for_port(LOCAL_PORT + 3, proc=s.p)
        # One straight to the sender's own relay, one through the public relay, at the same time.
        dst_a, dst_b = self.folder("dst-a"), self.folder("dst-b")
        a = self.start(["--yes", "--disable-clipboard", "--ip", "127.0.0.1:%d" % LOCAL_PORT, code], dst_a, "recv-a")
        b = self.receive(code, dst_b, "recv-b")
        # The one that got the session is held while its file arrives, until the sender has turned
        # the other one away: under load that one may need longer than the whole transfer.
        held = self.hold_first_receiving(s, (a, dst_a), (b, dst_b))
        try:
            self.assertTrue(s.wait_for("refusing a second receiver"), s.stderr())
        finally:
            held.signal(signal.SIGCONT)
        codes = {p.out_path: p.wait() for p in (a, b)}
        self.assertEqual(s.wait(), 0, s.stderr())
        winners = [(p, d) for p, d in ((a, dst_a), (b, dst_b)) if codes[p.out_path] == 0]
        self.assertEqual(len(winners), 1, "\n---\n".join(p.stderr() for p in (a, b)))
        p, d = winners[0]
        self.assertTrue(f.same_file(os.path.join(self.src, "shared.bin"), os.path.join(d, "shared.bin")), p.stderr())
        loser = b if p is a else a
        # Refused by the sender (the session was taken), not broken by a second session on it.
        self.assertIn("refusing a second receiver", s.stderr())
        self.assertEqual(loser.wait(), 1, loser.stderr())

    def hold_first_receiving(self, sender, *receivers):
        """Stops the first receiver whose folder gets something; gives it (its process)."""
        deadline = time.monotonic() + f.HANG
        while time.monotonic() < deadline:
            for p, d in receivers:
                if os.listdir(d):
                    p.signal(signal.SIGSTOP)
                    self.addCleanup(p.signal, signal.SIGCONT)  # a stopped process is not killed by SIGTERM
                    return p
            self.assertIsNone(sender.p.poll(), sender.stderr())
            time.sleep(0.02)
        self.fail("no receiver got anything:\n" + "\n---\n".join(p.stderr() for p, _ in receivers))

    def test_different_code_phrases_are_named_as_the_cause(self):
        f.write_random(os.path.join(self.src, "secret.bin"), 1000, seed=34)
        # The same room (the digits), another key-exchange password (the words): through the
        # relay with the address exchange first, and straight to the sender's relay without it.
        cases = [("relay", []), ("direct", ["--ip", "127.0.0.1:%d" % LOCAL_PORT])]
        for n, (case, extra) in enumerate(cases):
            with self.subTest(case=case):
                s = self.send("52%02d-right-words-here" % n, ["secret.bin"], LOCAL_RELAY, name="send-" + case)
                self.assertTrue(s.wait_for("Code is:"), s.stderr())
                f.wait_for_port(LOCAL_PORT + 3, proc=s.p)
                dst = self.folder("dst-" + case)
                r = self.receive("52%02d-wrong-words-there" % n, dst, "recv-" + case, extra)
                err = self.assert_failed_cleanly(r, MISMATCH)
                self.assertNotIn("broken pipe", err)
                self.assertNotEqual(s.wait(), 0, s.stderr())
                self.assertFalse(os.path.exists(os.path.join(dst, "secret.bin")))

    def test_successful_transfers_end_without_an_error_line(self):
        # Over the sender's own relay (whose log the sender shows) and over the public relay.
        for n in range(4):
            with self.subTest(run=n):
                name = "ok%d.bin" % n
                f.write_random(os.path.join(self.src, name), 512 * 1024 + n, seed=40 + n)
                code = "53%02d-clean-ending-now" % n
                extra = ["--no-local"] if n % 2 else LOCAL_RELAY
                s = self.send(code, [name], extra, name="send%d" % n)
                self.assertTrue(s.wait_for("Code is:"), s.stderr())
                r = self.receive(code, self.dst, "recv%d" % n)
                self.assert_success(r, s)
                for p in (r, s, self.relay_proc):
                    self.assertNotIn("[error]", p.stderr())
                    self.assertNotIn("use of closed network connection", p.stderr())


if __name__ == "__main__":
    f.require_binary()
    f.ensure_private_netns()
    unittest.main(verbosity=2)
