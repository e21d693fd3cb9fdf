"""The command line end to end: a relay, a sender and a receiver as real zorv processes on
loopback, inside a private network namespace, plus help, version and usage errors."""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

from zorvtest import HANG, ensure_private_netns, free_ports, wait_for_port

ZORV = os.environ.get("ZORV_BIN", "zorv")


def tree(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            out[os.path.relpath(os.path.join(dirpath, d), root)] = None
        for name in filenames:
            p = os.path.join(dirpath, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def listen_overflows():
    """How many SYNs this namespace has turned away for a full accept queue."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for head, values in zip(lines[::2], lines[1::2]):
        if head.startswith("TcpExt:"):
            return int(dict(zip(head.split()[1:], values.split()[1:]))["ListenOverflows"])
    raise AssertionError("no TcpExt counters")


class SlowDoor:
    """A way in to a relay on ::1 that turns away the first SYN of its first client: the client's
    dial takes a SYN retransmission (a second or more). The accept queue (of one) is kept full by a
    connection of its own until the kernel has counted the client's SYN as dropped; after that every
    client is let in and piped to the relay."""

    def __init__(self, relay_port):
        self.relay_port = relay_port
        self.held = False
        self.closing = False
        self.socks = []
        self.ls = socket.socket(socket.AF_INET6)
        self.ls.bind(("::1", 0))
        self.ls.listen(0)
        self.port = self.ls.getsockname()[1]
        self.before = listen_overflows()
        self.filler = socket.create_connection(("::1", self.port))
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            while listen_overflows() == self.before:
                if self.closing:
                    return
                time.sleep(0.01)
            self.held = True
            self.ls.accept()[0].close()  # the filler
            while not self.closing:
                c, _ = self.ls.accept()
                up = socket.create_connection(("::1", self.relay_port))
                self.socks += [c, up]
                for a, b in ((c, up), (up, c)):
                    threading.Thread(target=self.pipe, args=(a, b), daemon=True).start()
        except OSError:
            pass  # closed

    @staticmethod
    def pipe(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for x in (a, b):
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def close(self):
        self.closing = True
        for x in [self.ls, self.filler] + self.socks:
            try:
                x.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            x.close()
        self.thread.join(timeout=HANG)


class Cli(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(prefix="zorv-e2e-cli-")
        cls.env = dict(os.environ, ZORV_CONFIG_DIR=os.path.join(cls.base, "config"), COLUMNS="120",
                       ZORV_PUBLIC_IP_URL="http://127.0.0.1:1/")
        for v in ("ZORV_SECRET", "ZORV_RELAY", "ZORV_RELAY6", "ZORV_PASS", "ZORV_PORTS", "ZORV_PORT",
                  "SOCKS5_PROXY", "HTTP_PROXY"):
            cls.env.pop(v, None)
        cls.ports = free_ports(3)
        cls.relay_log = open(os.path.join(cls.base, "relay.log"), "w+b")
        cls.relay = subprocess.Popen(
            [ZORV, "relay", "--host", "127.0.0.1", "--ports", ",".join(map(str, cls.ports))],
            env=cls.env, stdin=subprocess.DEVNULL, stdout=cls.relay_log, stderr=subprocess.STDOUT)
        for port in cls.ports:  # the data ports too: a sender dials them as soon as a receiver comes
            wait_for_port(port, proc=cls.relay)
        cls.addr = f"127.0.0.1:{cls.ports[0]}"
        cls.n = 0

    @classmethod
    def tearDownClass(cls):
        cls.relay.terminate()
        cls.relay.wait(timeout=HANG)
        cls.relay_log.close()
        shutil.rmtree(cls.base, ignore_errors=True)

    def dirs(self):
        Cli.n += 1
        root = os.path.join(self.base, f"t{Cli.n}")
        s, r = os.path.join(root, "send"), os.path.join(root, "recv")
        os.makedirs(s)
        os.makedirs(r)
        return s, r

    def transfer(self, send_args, recv_args, send_dir, recv_dir, env=None, stdin=None, code=None, give_code=True):
        """Runs one sender and one receiver; returns (sender stderr, receiver stdout)."""
        env = dict(self.env, **(env or {}))
        err_path = os.path.join(send_dir, "..", "sender.err")
        with open(err_path, "w+b") as err:
            sender = subprocess.Popen([ZORV, "--relay", self.addr] + send_args, cwd=send_dir, env=env,
                                      stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=err)
            if stdin is not None:
                sender.stdin.write(stdin)
                sender.stdin.close()
            if code is None and "ZORV_SECRET" not in env:
                code = self.read_code(err_path, sender)
            recv = subprocess.run([ZORV, "--relay", self.addr, "--yes"] + recv_args + ([code] if code and give_code else []),
                                  cwd=recv_dir, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  timeout=HANG)
            self.assertEqual(recv.returncode, 0, recv.stderr.decode(errors="replace"))
            self.assertEqual(sender.wait(timeout=HANG), 0)
        with open(err_path, "rb") as f:
            return f.read().decode(errors="replace"), recv.stdout

    def read_code(self, err_path, sender):
        deadline = time.monotonic() + HANG
        while True:
            with open(err_path, "rb") as f:
                text = f.read()
            m = re.search(rb"Code is: (\S+)\n", text)
            if m:
                return m.group(1).decode()
            self.assertIsNone(sender.poll(), "sender ended before showing its code:\n" + text.decode(errors="replace"))
            self.assertLess(time.monotonic(), deadline, "no code from the sender:\n" + text.decode(errors="replace"))
            time.sleep(0.02)  # a poll that spins takes the CPU the sender needs on a loaded machine

    def test_folder_with_printed_code(self):
        s, r = self.dirs()
        write(os.path.join(s, "photos", "a.txt"), "alpha")
        write(os.path.join(s, "photos", "sub", "b.bin"), os.urandom(70000))
        os.makedirs(os.path.join(s, "photos", "empty"))
        err, _ = self.transfer(["send", "--no-local", "photos"], [], s, r)
        self.assertIn("Code is: ", err)
        self.assertIn(f"zorv --relay {self.addr} ", err)
        self.assertEqual(tree(os.path.join(r, "photos")), tree(os.path.join(s, "photos")))

    def test_secret_from_environment(self):
        s, r = self.dirs()
        write(os.path.join(s, "a.txt"), "from env")
        self.transfer(["send", "--no-local", "a.txt"], [], s, r, env={"ZORV_SECRET": "7311-env-code-phrase"})
        self.assertEqual(tree(r), {"a.txt": b"from env"})

    def test_stdout(self):
        s, r = self.dirs()
        write(os.path.join(s, "a.txt"), "to standard output")
        _, out = self.transfer(["send", "--no-local", "--code", "7311-stdout-code", "a.txt"], ["--stdout"], s, r,
                               code="7311-stdout-code")
        self.assertIn(b"to standard output", out)
        self.assertEqual(tree(r), {})

    def test_text(self):
        s, r = self.dirs()
        _, out = self.transfer(["send", "--no-local", "--code", "7311-text-code", "--text", "hello there"], [], s, r,
                               code="7311-text-code")
        self.assertIn(b"hello there", out)
        self.assertEqual([n for n in os.listdir(s) if n.startswith("zorv-")], [])

    def test_piped_stdin(self):
        # With no path named, piped input is what is sent.
        s, r = self.dirs()
        self.transfer(["send", "--no-local", "--code", "7311-pipe-code"], [], s, r,
                      stdin=b"piped bytes\n", code="7311-pipe-code")
        got = tree(r)
        self.assertEqual(list(got.values()), [b"piped bytes\n"])
        self.assertTrue(list(got)[0].startswith("zorv-stdin-"))
        self.assertEqual([n for n in os.listdir(s) if n.startswith("zorv-")], [])

    def test_zip(self):
        s, r = self.dirs()
        write(os.path.join(s, "docs", "a.txt"), "zipped")
        self.transfer(["send", "--no-local", "--zip", "--code", "7311-zip-code", "docs"], [], s, r,
                      code="7311-zip-code")
        # The folder travels as one archive, unpacked on arrival; the sender's archive is gone.
        self.assertEqual(tree(r), {"docs": None, os.path.join("docs", "a.txt"): b"zipped"})
        self.assertFalse(os.path.exists(os.path.join(s, "docs.zip")))

    def test_exclude(self):
        s, r = self.dirs()
        write(os.path.join(s, "proj", "keep.txt"), "keep")
        write(os.path.join(s, "proj", "Skip.LOG"), "drop")
        write(os.path.join(s, "proj", "cache", "x.txt"), "drop")
        self.transfer(["send", "--no-local", "--exclude", "skip, CACHE", "--code", "7311-excl-code", "proj"], [], s,
                      r, code="7311-excl-code")
        self.assertEqual(tree(os.path.join(r, "proj")), {"keep.txt": b"keep"})

    def test_git(self):
        s, r = self.dirs()
        write(os.path.join(s, "repo", ".gitignore"), "*.log\nbuild/\n")
        write(os.path.join(s, "repo", "main.c"), "int main;")
        write(os.path.join(s, "repo", "debug.log"), "drop")
        write(os.path.join(s, "repo", "build", "out.o"), "drop")
        # The single-dash form the usage text shows.
        self.transfer(["send", "--no-local", "-git", "--code", "7311-git-code", "repo"], [], s, r,
                      code="7311-git-code")
        got = tree(os.path.join(r, "repo"))
        self.assertIn("main.c", got)
        self.assertNotIn("debug.log", got)
        self.assertFalse(any(k.startswith("build") for k in got), got)

    def test_ask(self):
        # The sender answers the receiver's request; declining makes both sides fail.
        for answer, rc in (("y", 0), ("n", 1)):
            s, r = self.dirs()
            write(os.path.join(s, "a.txt"), "asked")
            code = f"7311-ask-{answer}-code"
            with open(os.path.join(s, "..", "sender.err"), "w+b") as err:
                sender = subprocess.Popen(
                    [ZORV, "--relay", self.addr, "--ask", "--ignore-stdin", "send", "--no-local", "--code", code,
                     "a.txt"], cwd=s, env=self.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=err)
                sender.stdin.write(answer.encode() + b"\n")
                sender.stdin.close()
                self.read_code(os.path.join(s, "..", "sender.err"), sender)
                recv = subprocess.run([ZORV, "--relay", self.addr, code], cwd=r, env=self.env, input=b"y\n",
                                      capture_output=True, timeout=HANG)
                self.assertEqual(sender.wait(timeout=HANG), rc, answer)
                self.assertEqual(recv.returncode, rc, recv.stderr.decode(errors="replace"))
            if rc:
                with open(os.path.join(s, "..", "sender.err"), "rb") as f:
                    self.assertIn(b"refusing files", f.read())
            else:
                self.assertEqual(tree(r), {"a.txt": b"asked"})

    def test_remember(self):
        env = {"ZORV_CONFIG_DIR": os.path.join(self.base, "remember-config")}
        code = "7311-remembered-code"
        for n, (recv_args, give) in enumerate(((["--remember"], True), ([], False))):
            s, r = self.dirs()
            write(os.path.join(s, f"f{n}.txt"), f"round {n}")
            self.transfer(["send", "--no-local", "--code", code, f"f{n}.txt"], recv_args, s, r, env=env, code=code,
                          give_code=give)
            self.assertEqual(tree(r), {f"f{n}.txt": f"round {n}".encode()})
        with open(os.path.join(env["ZORV_CONFIG_DIR"], "receive.json")) as f:
            saved = f.read()
        self.assertTrue(saved.startswith('{\n    "IsSender": false,\n    "SharedSecret": "",'), saved)
        self.assertIn(f'"RelayAddress": "non-default: {self.addr}"', saved)
        self.assertNotIn(code, saved)

    def test_signal_ends_with_status_1_and_removes_marked_files(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            s, _ = self.dirs()
            err_path = os.path.join(s, "..", "sender.err")
            with open(err_path, "w+b") as err:
                sender = subprocess.Popen([ZORV, "--relay", self.addr, "send", "--no-local", "--text", "unsent"],
                                          cwd=s, env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=err)
                self.read_code(err_path, sender)
                self.assertTrue(any(n.startswith("zorv-stdin-") for n in os.listdir(s)))
                sender.send_signal(sig)
                self.assertEqual(sender.wait(timeout=HANG), 1, sig)
            self.assertEqual(os.listdir(s), [], sig)

    def test_only_the_main_thread_takes_stop_signals(self):
        # The main thread waits for SIGINT and SIGTERM; any other thread that leaves them unblocked
        # (one started by a static object before main) can be handed the signal by the kernel, and
        # its default action then kills the process with none of its clean-up, now and then.
        def unblocked(pid):
            found = []
            for tid in os.listdir(f"/proc/{pid}/task"):
                if int(tid) == pid:
                    continue  # in sigwait, which shows the waited signals as unblocked
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    mask = int(re.search(r"^SigBlk:\s*([0-9a-f]+)$", f.read(), re.M).group(1), 16)
                found += [f"{tid}: {s.name}" for s in (signal.SIGINT, signal.SIGTERM) if not mask >> (s - 1) & 1]
            return found

        s, _ = self.dirs()
        err_path = os.path.join(s, "..", "sender.err")
        with open(err_path, "w+b") as err:
            sender = subprocess.Popen([ZORV, "--relay", self.addr, "send", "--no-local", "--text", "x"], cwd=s,
                                      env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            try:
                self.read_code(err_path, sender)
                self.assertEqual(unblocked(sender.pid), [], "sender")
                self.assertEqual(unblocked(self.relay.pid), [], "relay")
            finally:
                sender.terminate()
                sender.wait(timeout=HANG)

    def test_the_window_is_started_from_beside_the_command_line(self):
        # zorv without zorv-window beside it says what it could not start instead of failing silently.
        alone = os.path.join(self.base, "alone")
        os.makedirs(alone, exist_ok=True)
        shutil.copy(ZORV if os.path.isabs(ZORV) else shutil.which(ZORV), os.path.join(alone, "zorv"))
        p = subprocess.run([os.path.join(alone, "zorv")], env=self.env, capture_output=True, timeout=HANG)
        self.assertEqual(p.returncode, 1)
        self.assertIn(f"cannot start the window ({alone}/zorv-window)", p.stderr.decode())
        # Beside it, the window starts (and, without a display, says so itself).
        p = subprocess.run([ZORV], env=dict(self.env, DISPLAY="", WAYLAND_DISPLAY="", QT_QPA_PLATFORM=""),
                           capture_output=True, timeout=HANG)
        self.assertNotIn(b"cannot start the window", p.stderr)
        self.assertEqual(p.returncode, 1, p.stderr.decode(errors="replace"))

    def test_code_prompt_completes_and_interrupts(self):
        master, slave = os.openpty()
        p = subprocess.Popen([ZORV, "--relay", self.addr], env=self.env, stdin=slave, stdout=subprocess.DEVNULL,
                             stderr=slave, cwd=self.base)
        os.close(slave)
        seen = b""

        def expect(text):
            nonlocal seen
            while text not in seen:
                ready, _, _ = select.select([master], [], [], HANG)
                self.assertTrue(ready, f"no {text!r} in {seen!r}")
                seen += os.read(master, 4096)

        expect(b"Enter receive code: ")
        for typed, shown in ((b"7311\t", b"7311-"), (b"acade\t", b"7311-academy-"),
                             (b"acro\t", b"7311-academy-acrobat-")):
            os.write(master, typed)
            expect(shown)
        os.write(master, b"\x03")  # Ctrl-C at the prompt
        self.assertEqual(p.wait(timeout=HANG), 1)
        expect(b"Interrupt")
        os.close(master)

    def test_signal_at_the_prompt_gives_the_terminal_back(self):
        master, slave = os.openpty()
        p = subprocess.Popen([ZORV, "--relay", self.addr], env=self.env, stdin=slave, stdout=subprocess.DEVNULL,
                             stderr=slave, cwd=self.base)
        seen = b""
        while b"Enter receive code: " not in seen:
            self.assertTrue(select.select([master], [], [], HANG)[0])
            seen += os.read(master, 4096)
        self.assertFalse(termios.tcgetattr(slave)[3] & termios.ECHO)  # the prompt reads keys itself
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(timeout=HANG), 1)
        self.assertTrue(termios.tcgetattr(slave)[3] & termios.ECHO)
        os.close(slave)
        os.close(master)

    def test_relay_on_default_ports(self):
        # Ports 9009-9013 may be taken by other tests in this namespace: this one gets its own.
        s, r = self.dirs()
        write(os.path.join(s, "a.txt"), "over the default ports")
        # Whatever way the script ends, its relay and sender end with it.
        script = r"""
            ip link set lo up
            relay= sender=
            trap 'kill -9 $relay $sender 2>/dev/null' EXIT
            "$ZORV" relay --host 127.0.0.1 > relay.log 2>&1 &
            relay=$!
            for p in 9009 9010 9011 9012 9013; do
              until (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null; do kill -0 $relay || { cat relay.log >&2; exit 3; }; sleep 0.05; done
            done
            (cd send && exec "$ZORV" --relay 127.0.0.1 send --no-local --code 7311-default-ports a.txt) \
              < /dev/null 2> sender.err &
            sender=$!
            until grep -q "Code is:" sender.err; do kill -0 $sender || exit 4; sleep 0.05; done
            (cd recv && "$ZORV" --relay 127.0.0.1 --yes 7311-default-ports) < /dev/null || exit 5
            wait $sender || exit 6
            kill $relay
        """
        root = os.path.dirname(s)
        # A session of its own: a script that hangs is killed with everything it started.
        p = subprocess.Popen(["unshare", "-n", "bash", "-c", script], cwd=root, env=dict(self.env, ZORV=ZORV),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True)
        try:
            _, err = p.communicate(timeout=HANG)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            _, err = p.communicate()
        self.assertEqual(p.returncode, 0, err.decode(errors="replace"))
        self.assertEqual(tree(r), {"a.txt": b"over the default ports"})
        with open(os.path.join(root, "relay.log")) as f:
            log = f.read()
        for port in range(9009, 9014):
            self.assertIn(f"127.0.0.1:{port}", log)

    def test_debug_logs_keep_secrets_out(self):
        ports = free_ports(2)
        relay = subprocess.Popen([ZORV, "--debug", "--pass", "relaysecret1", "relay", "--host", "127.0.0.1", "--ports",
                                  ",".join(map(str, ports))], env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        logs = []
        try:
            wait_for_port(ports[0], proc=relay)
            s, r = self.dirs()
            write(os.path.join(s, "a.txt"), "secret-free logs")
            code = "7311-quiet-logs-code"
            env = dict(self.env, SOCKS5_PROXY="socks5://user:proxysecret1@127.0.0.1:1")
            common = ["--debug", "--pass", "relaysecret1", "--relay", f"127.0.0.1:{ports[0]}"]
            err_path = os.path.join(s, "..", "sender.err")
            with open(err_path, "w+b") as err:
                sender = subprocess.Popen([ZORV, *common, "send", "--no-local", "--code", code, "a.txt"], cwd=s,
                                          env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
                self.read_code(err_path, sender)
                recv = subprocess.run([ZORV, *common, "--yes", code], cwd=r, env=env, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=HANG)
                self.assertEqual(recv.returncode, 0, recv.stderr.decode(errors="replace"))
                self.assertEqual(sender.wait(timeout=HANG), 0)
            with open(err_path, "rb") as f:
                logs += [f.read(), recv.stderr]
        finally:
            relay.terminate()
            logs.append(relay.communicate(timeout=HANG)[1])
        lines = [l for out in logs for l in out.decode(errors="replace").splitlines() if l.startswith("[")]
        self.assertTrue(any("[debug]" in l for l in lines))
        for secret in ("relaysecret1", "proxysecret1", code):
            self.assertFalse([l for l in lines if secret in l], secret)

    def test_ipv6_relay(self):
        # --relay6 alone: only the IPv6 relay is used (the IPv4 default is dropped). Its dial, with no
        # other relay to fall back on, is not cut short when it takes a while (the way a dial on a
        # loaded machine does): here the first SYN of one side is turned away.
        ports = free_ports(2, "::1")
        base = os.path.dirname(self.dirs()[0])
        log_path = os.path.join(base, "relay.log")
        with open(log_path, "w+b") as log:
            relay = subprocess.Popen([ZORV, "relay", "--host", "::1", "--ports", ",".join(map(str, ports))],
                                     env=self.env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            try:
                for port in ports:
                    wait_for_port(port, "::1", relay)
                for n, held in enumerate((None, "sender", "receiver")):
                    with self.subTest(held=held):
                        door = SlowDoor(ports[0]) if held else None
                        try:
                            self.ipv6_transfer(ports[0], door.port if held == "sender" else ports[0],
                                               door.port if held == "receiver" else ports[0], n, log_path)
                            if door:
                                self.assertTrue(door.held, "no SYN was turned away")
                        finally:
                            if door:
                                door.close()
            finally:
                relay.terminate()
                relay.wait(timeout=HANG)

    def ipv6_transfer(self, relay_port, sender_port, receiver_port, n, log_path):
        s, r = self.dirs()
        root = os.path.dirname(s)
        write(os.path.join(s, "a.txt"), "over IPv6")
        code = "7311-ipv6-relay-code%d" % n
        err_path = os.path.join(root, "sender.err")
        try:
            with open(err_path, "w+b") as err:
                sender = subprocess.Popen([ZORV, "--relay6", f"[::1]:{sender_port}", "send", "--no-local", "--code",
                                           code, "a.txt"], cwd=s, env=self.env, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=err)
                try:
                    self.read_code(err_path, sender)
                    recv_err = os.path.join(root, "recv.err")
                    with open(recv_err, "w+b") as rerr:
                        recv = subprocess.Popen([ZORV, "--relay6", f"[::1]:{receiver_port}", "--yes", code], cwd=r,
                                                env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                                stderr=rerr)
                        try:
                            # A receiver waits for a late sender as long as it takes: a sender that
                            # gave up ends the wait here.
                            deadline = time.monotonic() + HANG
                            while recv.poll() is None:
                                self.assertFalse(sender.poll() not in (None, 0), "the sender gave up")
                                self.assertLess(time.monotonic(), deadline, "the receiver hung")
                                time.sleep(0.02)
                        finally:
                            if recv.poll() is None:
                                recv.kill()
                                recv.wait()
                    with open(recv_err, "rb") as f:
                        self.assertEqual(recv.returncode, 0, f.read().decode(errors="replace"))
                    self.assertEqual(sender.wait(timeout=HANG), 0)
                finally:
                    if sender.poll() is None:
                        sender.kill()
                        sender.wait()
            self.assertEqual(tree(r), {"a.txt": b"over IPv6"})
        except BaseException:
            # A hang or a failure shows what the relay and the sender said.
            for path in (log_path, err_path):
                with open(path, "rb") as f:
                    sys.stderr.write("%s:\n%s\n" % (os.path.basename(path), f.read().decode(errors="replace")))
            raise

    def test_relay_port_taken(self):
        # The main port's failure is the command's error (1); a data port's ends the process (2).
        for taken_index, rc in ((0, 1), (1, 2)):
            ports = free_ports(2)
            with socket.socket() as busy:
                busy.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                busy.bind(("127.0.0.1", ports[taken_index]))
                busy.listen()
                p = subprocess.run([ZORV, "relay", "--host", "127.0.0.1", "--ports", ",".join(map(str, ports))],
                                   env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                   timeout=HANG)
            self.assertEqual(p.returncode, rc, p.stderr)
            self.assertIn(str(ports[taken_index]), p.stderr)

    def test_relay_serves_every_port(self):
        with open(os.path.join(self.base, "relay.log"), "rb") as f:
            log = f.read().decode()
        self.assertIn("starting zorv relay version v", log)
        for p in self.ports:
            self.assertIn(f"127.0.0.1:{p}", log)

    def test_help_version_and_usage_errors(self):
        def run(*args):
            return subprocess.run([ZORV, *args], env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=HANG)

        cases = [
            (["--help"], 0, ["easily and securely transfer stuff from one computer to another",
                             "zorv [GLOBAL OPTIONS] [COMMAND] [COMMAND OPTIONS] [filename(s) or folder]",
                             "      -git to respect your .gitignore",
                             "send file(s), or folder (see options with zorv send -h)",
                             "start your own relay (optional)", "--internal-dns", "--throttleUpload"]),
            (["send", "--help"], 0, ["send file(s), or folder, over the relay", "zorv send",
                                     "codephrase used to connect to relay (at least 6 characters)",
                                     "show receive code as a qrcode"]),
            (["relay", "--help"], 0, ["start relay", "zorv relay", "ports of the relay",
                                      "number of ports to use for relay"]),
            (["--version"], 0, ["zorv version v"]),
        ]
        for args, rc, texts in cases:
            p = run(*args)
            self.assertEqual(p.returncode, rc, args)
            for t in texts:
                self.assertIn(t, p.stdout, args)
        self.assertNotIn("generate-fish-completion", run("--help").stdout)
        self.assertIn("complete -c zorv", run("generate-fish-completion").stdout)
        self.assertEqual(run("--generate-bash-completion").stdout.split()[:2], ["send", "relay"])
        self.assertIn("--zip", run("send", "--generate-bash-completion").stdout.split())

        # Existing paths as the only arguments: the question, then (answered "n") a receive, which
        # takes no code from two arguments and meets the end of input at its prompt.
        s, _ = self.dirs()
        write(os.path.join(s, "dir", "a.txt"), "x")
        p = subprocess.run([ZORV, "--relay", "127.0.0.1:1", "dir/a.txt", "dir"], cwd=s, env=self.env, input="n\n",
                           capture_output=True, text=True, timeout=HANG)
        self.assertEqual(p.returncode, 1)
        self.assertIn("Did you mean to send 'a.txt', 'dir'? (Y/n) ", p.stderr)
        self.assertIn("Enter receive code: ", p.stderr)

        errors = [
            (["--no-such-flag", "x"], "--no-such-flag"),
            (["send", "--port", "many", "x"], "--port"),
            (["send"], "must specify file: zorv send [filename(s) or folder]"),
            (["relay", "--transfers", "1"], "relay requires at least two ports"),
        ]
        for args, text in errors:
            p = run(*args)
            self.assertEqual(p.returncode, 1, args)
            self.assertIn(text, p.stderr, args)


if __name__ == "__main__":
    ensure_private_netns()
    unittest.main(verbosity=2)
