"""Both tabs in tunnel mode, end to end: two windows (tunnel_peer, offscreen Qt), a sender whose web
server serves its staging folder and a receiver whose own server lends its address to the tunnel,
with Debian's Magic Wormhole mailbox server and transit relay on 127.0.0.1 and the WebWormhole
signalling stand-in on a veth pair inside the test's private network namespace (libnice gathers no
loopback candidates). For each tunnel kind the receiver fetches the sender's files byte for byte
through its own address, a cancel on one side ends the other, keep-awake is taken and given back,
and the receiver's server comes back with the address, root and TLS it had; the receiver's panel
link and client follow the scheme the sender serves while the tunnel lasts.

With --shot PNG, headless Chromium also photographs the listing served through the Magic Wormhole
tunnel."""

import http.client
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from magicpeers import Servers
from zorvtest import HANG, Proc, ensure_private_netns, free_ports, write_random

PEER = os.environ["ZORV_TUNNEL_PEER"]
SIGNAL = os.environ["ZORV_SIGNAL_SERVER"]
HOST = "10.78.0.1"
CONNECTED = {"magic": "Connected via magic-wormhole", "web": "Connected via webwormhole"}
WAITING = "Have them press the Download now"


class Peer:
    """A driven window: commands on stdin, one report per line on stdout (kept in a file)."""

    def __init__(self, name, home, env):
        self.name = name
        self.out_path = os.path.join(home, name + ".out")
        self.err_path = os.path.join(home, name + ".err")
        self.out = open(self.out_path, "wb")
        self.err = open(self.err_path, "wb")
        full = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
                    ZORV_CONFIG_DIR=home + "/zorvconfig", XDG_RUNTIME_DIR=home, QT_QPA_PLATFORM="offscreen", **env)
        full.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.p = subprocess.Popen([PEER], cwd=home, env=full, stdin=subprocess.PIPE, stdout=self.out, stderr=self.err)
        self.seen = 0

    def lines(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace").splitlines()

    def send(self, command):
        self.p.stdin.write((command + "\n").encode())
        self.p.stdin.flush()

    def wait_line(self, test, what, timeout=HANG):
        """The first report from here on for which test holds; later waits start after it."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            lines = self.lines()
            for i in range(self.seen, len(lines)):
                if test(lines[i]):
                    self.seen = i + 1
                    return lines[i]
            if self.p.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError("%s: no %s\n--- stdout\n%s\n--- stderr (tail)\n%s" %
                             (self.name, what, "\n".join(self.lines()), self.stderr()[-6000:]))

    def wait_for(self, line):
        return self.wait_line(lambda l: l == line, repr(line))

    def state(self):
        self.send("state")
        line = self.wait_line(lambda l: l.startswith("state "), "state line")
        return dict(kv.split("=", 1) for kv in line.split()[1:])

    def stderr(self):
        if not self.err.closed:
            self.err.flush()
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def close(self):
        if self.p.poll() is None:
            try:
                self.send("quit")
                self.p.wait(timeout=60)
            except (OSError, subprocess.TimeoutExpired):
                self.p.kill()
                self.p.wait()
        self.out.close()
        self.err.close()
        return self.p.returncode


def get(port, path, tls=False):
    """One GET of the server on 127.0.0.1:port; None while nothing answers."""
    try:
        if tls:
            conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=30,
                                               context=ssl._create_unverified_context())
        else:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", path)
        r = conn.getresponse()
        body = r.read()
        conn.close()
        return r.status, body
    except (OSError, http.client.HTTPException):
        return None


def get_when_served(port, path, tls=False):
    """The forwarder may still be coming up after the join: retry until it answers."""
    for _ in range(1500):
        got = get(port, path, tls)
        if got is not None:
            return got
        time.sleep(0.02)
    raise AssertionError("nothing answers on 127.0.0.1:%d" % port)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check(cond, what, *peers):
    if not cond:
        detail = "\n".join("--- %s stdout\n%s\n--- %s stderr (tail)\n%s" %
                           (p.name, "\n".join(p.lines()), p.name, p.stderr()[-4000:]) for p in peers)
        raise AssertionError(what + "\n" + detail)


def shoot(port, png):
    profile = tempfile.mkdtemp(prefix="zorv-chromium-")
    try:
        subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--user-data-dir=" + profile, "--window-size=900,600", "--screenshot=" + png,
                        "http://127.0.0.1:%d/" % port], check=True, timeout=240,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        shutil.rmtree(profile, ignore_errors=True)
    assert os.path.getsize(png) > 10000, "screenshot too small"


def run_case(kind, relay, password, recv_tls, canceller, shot=None, send_tls=False):
    """One tunnel of kind; canceller ("send" or "recv") ends it. Returns nothing; raises on failure."""
    base = tempfile.mkdtemp(prefix="zorv-tunnel-%s-" % kind)
    peers = []
    try:
        send_home, recv_home = base + "/sender", base + "/receiver"
        staging = send_home + "/data/zorv/send"
        own = recv_home + "/data/zorv/send"
        for d in (staging, own):
            os.makedirs(d)
        write_random(staging + "/big.bin", 3 * 1024 * 1024 + 17, seed=7)
        with open(staging + "/hello.txt", "w") as f:
            f.write("through the tunnel\n")
        with open(own + "/own.txt", "w") as f:
            f.write("the receiver's own folder\n")
        send_port, recv_port = free_ports(2)
        common = {"ZORV_PEER_RELAY": relay, "ZORV_PEER_PASS": password}
        sender = Peer("sender", send_home, dict(common, ZORV_PEER_PORT=str(send_port),
                                                ZORV_PEER_TLS="1" if send_tls else "0"))
        peers.append(sender)
        # The receiver runs the mobile paths: its intent loop uploads shared files to the peer.
        receiver = Peer("receiver", recv_home, dict(common, ZORV_PEER_PORT=str(recv_port), ZORV_AS_MOBILE="1",
                                                    ZORV_PEER_TLS="1" if recv_tls else "0"))
        peers.append(receiver)
        sender.wait_for("server up")
        receiver.wait_for("server up")
        before = receiver.state()
        check(before["tls"] == ("1" if recv_tls else "0") and before["root"] == own, "receiver server %r" % before,
              receiver)

        code = "7391-purple-sausage-tunnel"
        if kind == "magic":
            # A cancel before the peer comes leaves the tab idle with "Send cancelled.", and frees
            # the code's nameplate: the tunnel below meets on the same code.
            early = code
            sender.send("code " + early)
            sender.send("send")
            sender.wait_for("status-send " + WAITING)
            wait_stderr(sender, "[wormhole] waiting for the peer")
            sender.send("cancel-send")
            sender.wait_for("status-send Send cancelled.")
            wait_state(sender, "after the early cancel",
                       lambda st: st["sendInputs"] == "1" and st["awake"] == "1" and st["calls"] == "+")
            # The typed code is kept: nothing was published.
            check(not any(l.startswith("secret ") and l != "secret " + early for l in sender.lines()),
                  "a Magic Wormhole sender published a new code", sender)
            sender.send("code " + code)
        else:
            # A join with a code that is no WebWormhole code fails and gives the address back.
            receiver.send("code 4455-not-a-slot-code")
            receiver.send("download")
            receiver.wait_line(lambda l: l.startswith("status-recv webwormhole join tunnel: "), "failed join")
            wait_state(receiver, "after the failed join",
                       lambda st: st["active"] == "1" and st["root"] == own and st["tls"] == before["tls"] and
                       st["calls"] == "+-+-+")

        sender.send("send")
        sender.wait_for("status-send " + WAITING)
        if kind == "web":
            # Every WebWormhole send gets a new code: into the code phrase and, as a share link,
            # onto the clipboard.
            code = sender.wait_line(lambda l: l.startswith("secret ") and len(l) > 8, "published code")[7:]
            wait_state(sender, "code on the clipboard", lambda st: st["clipcode"] == code)
        receiver.send("code " + code)
        receiver.send("download")
        receiver.wait_for("status-recv " + CONNECTED[kind])

        status, body = get_when_served(recv_port, "/big.bin", tls=send_tls)
        check(status == 200 and body == read(staging + "/big.bin"), "big.bin through the tunnel: %s, %d bytes" %
              (status, len(body)), sender, receiver)
        status, body = get_when_served(recv_port, "/hello.txt", tls=send_tls)
        check(status == 200 and body == b"through the tunnel\n", "hello.txt through the tunnel", sender, receiver)
        if shot:
            shoot(recv_port, shot)
            # The receiving window, for looking at: its Send tab shows the peer's folder.
            for tab, name in (("0", "send"), ("1", "receive")):
                receiver.send("shot %s %s" % (tab, shot.replace(".png", "-receiver-%s-tab.png" % name)))
                receiver.wait_for("shot saved")
        # The receiver's panel link names its own address in the scheme the tunnel serves (the
        # sender's), whatever its own TLS setting.
        wait_state(receiver, "link while connected",
                   lambda st: st["link"] == "dav%s://127.0.0.1:%d" % ("s" if send_tls else "", recv_port))
        # A file shared into the receiver while it is the tunnel's receiving end lands in the
        # sender's folder (uploaded through the panel link).
        with open(recv_home + "/up.txt", "w") as f:
            f.write("shared on the receiving side\n")
        receiver.send("intent file://" + recv_home + "/up.txt")
        receiver.wait_for("status-send Uploaded up.txt")
        check(read(staging + "/up.txt") == b"shared on the receiving side\n", "upload through the tunnel",
              sender, receiver)

        # The sender: its server and the connected tunnel. The receiver: its server was stopped,
        # the tunnel holds one.
        wait_state(sender, "serving", lambda st: st["awake"] == "2" and st["calls"] == "+")
        wait_state(receiver, "connected", lambda st: st["awake"] == "1" and st["remote"] == "1" and st["active"] == "0")

        if canceller == "recv":
            receiver.send("cancel-recv")
            sender.wait_for("status-send Receive cancelled.")
        else:
            sender.send("cancel-send")
            receiver.wait_for("status-recv Send cancelled.")
        wait_state(sender, "after the tunnel", lambda st: st["awake"] == "1" and st["calls"] == "+" and
                   st["sendInputs"] == "1" and st["sendIdle"] == "1")
        # Server up (+), stopped for the tunnel (-), the tunnel (+), its end (-), the server again (+),
        # after the failed join's round in the WebWormhole case.
        calls = "+-+-+" + ("-+-+" if kind == "web" else "")
        wait_state(receiver, "after the tunnel (before: %r)" % before,
                   lambda st: st["active"] == "1" and st["addr"] == before["addr"] and st["root"] == own and
                   st["tls"] == before["tls"] and st["remote"] == "0" and st["recvIdle"] == "1" and
                   st["awake"] == "1" and st["calls"] == calls and
                   st["link"] == "dav%s://127.0.0.1:%d" % ("s" if recv_tls else "", recv_port))
        status, body = get_when_served(recv_port, "/own.txt", tls=recv_tls)
        check(status == 200 and body == b"the receiver's own folder\n", "own server after the tunnel", receiver)
        for p in peers:
            check(p.close() == 0, "%s exit" % p.name, p)
            check("Sanitizer" not in p.stderr(), "%s sanitizer report" % p.name, p)
    finally:
        for p in peers:
            p.close()
        if not os.environ.get("ZORV_TUNNEL_KEEP"):
            shutil.rmtree(base, ignore_errors=True)


def wait_stderr(peer, text):
    for _ in range(6000):
        if text in peer.stderr():
            return
        time.sleep(0.02)
    raise AssertionError("%s never logged %r" % (peer.name, text))


def wait_state(peer, what, test):
    """Polls the peer's state until test holds: clean-ups and keep-awake calls reach the GUI
    thread a little after the labels and buttons change."""
    for _ in range(1500):
        st = peer.state()
        if test(st):
            return st
        time.sleep(0.02)
    check(False, "%s: %s never as expected: %r" % (peer.name, what, st), peer)


def main():
    ensure_private_netns()
    shot = sys.argv[sys.argv.index("--shot") + 1] if "--shot" in sys.argv else None
    # The namespace is private and goes away with the test, and the interfaces with it.
    for cmd in (["link", "add", "ztn0", "type", "veth", "peer", "name", "ztn1"],
                ["addr", "add", HOST + "/24", "dev", "ztn0"], ["addr", "add", "10.78.0.2/24", "dev", "ztn1"],
                ["link", "set", "ztn0", "up"], ["link", "set", "ztn1", "up"]):
        subprocess.run(["ip", *cmd], check=True)
    with Servers() as s:
        if shot:
            run_case("magic", "ws://127.0.0.1:%d/v1" % s.mailbox_port, s.relay, False, "recv", shot)
            return
        sig = Proc([sys.executable, "-u", SIGNAL, HOST, "0"], cwd=s.dir, name="signal")
        try:
            port = sig.wait_stdout_line("listening ").split()[1]
            run_case("magic", "ws://127.0.0.1:%d/v1" % s.mailbox_port, s.relay, True, "recv")
            run_case("web", "http://%s:%s/" % (HOST, port), "", False, "send")
        finally:
            sig.close()


if __name__ == "__main__":
    main()
