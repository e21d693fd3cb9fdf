"""What a user meets at the command line, one table of cases: the real zorv as sender and/or
receiver through relays on loopback (IPv4 and IPv6) inside a private network namespace."""

import os
import re
import shutil
import socket
import tempfile
import unittest

from zorvtest import Proc, ensure_private_netns, free_ports, sanitizer_reports, wait_for_port

ZORV = os.environ.get("ZORV_BIN", "zorv")
CHUNK = 32768
B_BIN = bytes(range(256)) * 390 + b"tail"  # 99,844 bytes: three full chunks and a short one
PRINTED = "the receive command the sender printed"
NO_RELAY = "127.0.0.1:1"


def grow(path):
    with open(path, "ab") as fh:
        fh.write(b" and then some")


# Each case: the sender's arguments (None: no sender) and its standard input, the receiver's
# arguments (None: no receiver; PRINTED: what the sender told the user to run), files of each side,
# something done once the sender shows its code, the two exit statuses, texts that must (or must
# not) show on each side's standard error, texts that must begin a line there, and what the
# receive folder holds afterwards. "{relay}", "{relay6}" and "{code}" are filled in.
CASES = [
    dict(name="--relay6 alone prints a receive command that works",
         send=["--relay6", "{relay6}", "send", "--no-local", "--code", "{code}", "a.txt"], recv=PRINTED,
         send_files={"a.txt": b"over IPv6"}, rc=(0, 0),
         send_has=["    zorv --relay6 {relay6} {code}\n"],
         send_lacks=["--relay  "], received={"a.txt": b"over IPv6"}),
    dict(name="a bad --curve is refused at the start",
         send=["--curve", "p999", "send", "--no-local", "--code", "{code}", "a.txt"],
         send_files={"a.txt": b"x"}, rc=(1, None), send_has=["no such curve"], send_lacks=["Code is:"]),
    dict(name="an unknown --hash is refused at the start",
         send=["send", "--hash", "sha1", "--no-local", "--code", "{code}", "a.txt"],
         send_files={"a.txt": b"x"}, rc=(1, None), send_has=["unspecified algorithm"],
         send_lacks=["Code is:"]),
    dict(name="the error starts a line of its own",
         recv=["--relay", NO_RELAY, "--yes", "{code}"], rc=(None, 1),
         recv_has=["connecting..."], line_starts=["could not connect to " + NO_RELAY]),
    dict(name="--quiet hides progress, not the final error",
         recv=["--quiet", "--relay", NO_RELAY, "--yes", "{code}"], rc=(None, 1),
         recv_lacks=["connecting..."], line_starts=["could not connect to " + NO_RELAY]),
    dict(name="the resume bar reaches 100% with a short last chunk",
         send=["send", "--no-local", "--code", "{code}", "b.bin"], send_files={"b.bin": B_BIN},
         recv=["--yes", "{code}"], recv_stdin=b"y\n",
         recv_files={"b.bin": B_BIN[:CHUNK] + bytes(len(B_BIN) - CHUNK)}, rc=(0, 0),
         recv_has=["Resuming 'b.bin'", "100% "], recv_lacks=["(y/N)"], received={"b.bin": B_BIN}),
    dict(name="the refusal sent to the peer names the file as announced",
         send=["send", "--no-local", "--code", "{code}", "docs"], send_files={"docs/a.txt": b"will grow"},
         after_code=lambda src: grow(os.path.join(src, "docs", "a.txt")), recv=["--yes", "{code}"], rc=(1, 1),
         send_has=["{src}/docs/a.txt' changed size since it was hashed"],
         recv_has=["peer error: refusing files: 'docs/a.txt' changed size since it was hashed"],
         recv_lacks=["{src}"]),
    dict(name="named paths are sent, not piped standard input",
         send=["send", "--no-local", "--code", "{code}", "a.txt"], send_stdin=b"",
         send_files={"a.txt": b"the named file"}, recv=["--yes", "{code}"], rc=(0, 0),
         send_has=["Sending 'a.txt'"], received={"a.txt": b"the named file"}),
]


def tree(root):
    out = {}
    for dirpath, _, filenames in os.walk(root):
        for n in filenames:
            p = os.path.join(dirpath, n)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = fh.read()
    return out


def write_files(root, files):
    for rel, data in files.items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as fh:
            fh.write(data)


class CliCases(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="zorv-e2e-cases-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.env = dict(os.environ, ZORV_CONFIG_DIR=os.path.join(self.work, "config"), COLUMNS="120")
        for v in ("ZORV_SECRET", "ZORV_RELAY", "ZORV_RELAY6", "ZORV_PASS", "ZORV_PORTS", "ZORV_PORT",
                  "SOCKS5_PROXY", "HTTP_PROXY"):
            self.env.pop(v, None)
        self.procs = []
        self.addCleanup(lambda: [p.close() for p in self.procs])  # also those of a setUp that failed
        ports = free_ports(3)
        self.relay = "127.0.0.1:%d" % ports[0]
        self.start(["relay", "--host", "127.0.0.1", "--ports", ",".join(map(str, ports))], self.work, "relay4")
        for p in ports:
            wait_for_port(p, proc=self.procs[-1].p)
        socks6 = [socket.socket(socket.AF_INET6) for _ in range(3)]
        for sk in socks6:
            sk.bind(("::1", 0))
        ports6 = [sk.getsockname()[1] for sk in socks6]
        for sk in socks6:
            sk.close()
        self.relay6 = "[::1]:%d" % ports6[0]
        relay6 = self.start(["relay", "--host", "::1", "--ports", ",".join(map(str, ports6))], self.work, "relay6")
        for p in ports6:
            self._wait6(p, relay6)

    def _wait6(self, port, proc):
        while True:
            self.assertIsNone(proc.p.poll(), "the IPv6 relay ended")
            with socket.socket(socket.AF_INET6) as c:
                if c.connect_ex(("::1", port)) == 0:
                    return

    def tearDown(self):
        self.assertEqual(sanitizer_reports(self.procs), [], "a sanitizer reported a fault")

    def start(self, args, cwd, name, stdin=None):
        p = Proc([ZORV] + args, cwd, name, env=self.env, stdin_text=stdin.decode() if stdin is not None else None)
        self.procs.append(p)
        return p

    def test_cases(self):
        for n, case in enumerate(CASES):
            with self.subTest(case["name"]):
                first = len(self.procs)
                try:
                    self.run_case(n, case)
                finally:
                    # A case that failed leaves nothing running into the next one.
                    for p in self.procs[first:]:
                        if p.p.poll() is None:
                            p.p.kill()
                            p.p.wait()

    def run_case(self, n, case):
        src, dst = os.path.join(self.work, "src%d" % n), os.path.join(self.work, "dst%d" % n)
        os.makedirs(src)
        os.makedirs(dst)
        write_files(src, case.get("send_files", {}))
        write_files(dst, case.get("recv_files", {}))
        # Each case has a room of its own: the room comes from the first four characters.
        fill = {"relay": self.relay, "relay6": self.relay6, "code": "73%02d-case-code" % n,
                "src": os.path.realpath(src)}

        def filled(items):
            return [x.format(**fill) for x in items]

        sender = receiver = None
        if case.get("send") is not None:
            args = filled(case["send"])
            if "--relay6" not in args:
                args = ["--relay", self.relay] + args
            sender = self.start(["--disable-clipboard"] + args, src, "send%d" % n, stdin=case.get("send_stdin"))
            if case.get("recv") is not None:
                self.assertTrue(sender.wait_for("Code is:"), sender.stderr())
                if "after_code" in case:
                    case["after_code"](src)
        if case.get("recv") is PRINTED:
            m = re.search(r"\(For Windows\)\n    zorv (.*)\n", sender.stderr())
            self.assertTrue(m, sender.stderr())
            receiver = self.start(["--yes"] + m.group(1).split(), dst, "recv%d" % n)
        elif case.get("recv") is not None:
            args = filled(case["recv"])
            if "--relay" not in args:
                args = ["--relay", self.relay] + args
            receiver = self.start(args, dst, "recv%d" % n, stdin=case.get("recv_stdin"))

        want_send, want_recv = case["rc"]
        for proc, want, side in ((sender, want_send, "send"), (receiver, want_recv, "recv")):
            if proc is None:
                continue
            self.assertEqual(proc.wait(), want, proc.stderr())
            err = proc.stderr()
            for t in filled(case.get(side + "_has", [])):
                self.assertIn(t, err)
            for t in filled(case.get(side + "_lacks", [])):
                self.assertNotIn(t, err)
            if side == "recv":
                for t in filled(case.get("line_starts", [])):
                    self.assertIn("\n" + t, "\n" + err)
                    self.assertNotIn("..." + t, err)
        if "received" in case:
            self.assertEqual(tree(dst), case["received"])


if __name__ == "__main__":
    ensure_private_netns()
    unittest.main(verbosity=2)
